#include "client/policy_editor/pages/tunnel_ends_layout.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegExpValidator>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "client/ui/widgets/fit.h"
#include "client/policy_editor/pictures/editor_pictures.h"
#include "client/policy_editor/pages/tunnel_ends_numbers.h"

namespace corvan::policy_editor {

namespace {

constexpr int kHostToHostPicture = 128;
constexpr int kGatewayPicture = 64;
constexpr int kGatewayButtonWidth = 70;
constexpr int kGatewayFieldWidth = 70;
constexpr int kMarkerSize = 16;
constexpr int kPopupSize = 30;
constexpr int kEditorGapHostToHost = 80;
constexpr int kEditorGapGateway = 33;
constexpr int kDirectionPictureWidth = 180;
constexpr int kTunnelIdMinimumWidth = 31;
constexpr int kTunnelIdMaximumWidth = 40;
constexpr std::uint16_t kTwoWayDirection = 4;
constexpr std::uint16_t kGatewayEnd = 0;

const char kPictureProperty[] = "corvanPicture";

}  // namespace

TunnelEndsLayout::TunnelEndsLayout(QWidget* parentWidget, int editMode)
    : parentWidget_(parentWidget), editMode_(editMode), imageFolder_(imageFolder()) {
    pattern_.setCaseSensitivity(Qt::CaseInsensitive);
}

TunnelEndsLayout::~TunnelEndsLayout() {
    popup_.close();
}

QString TunnelEndsLayout::endPicture(std::uint16_t kind) {
    switch (kind) {
        case 0: return imagePath(QStringLiteral("/user.png"));
        case 1: return imagePath(QStringLiteral("/group.png"));
        case 2: return imagePath(QStringLiteral("/SinglePC.png"));
        case 3: return imagePath(QStringLiteral("/SubNet.png"));
        case 4: return imagePath(QStringLiteral("/AnyNetwork.png"));
        default: return QString();
    }
}

QString TunnelEndsLayout::directionPicture(std::uint16_t direction) {
    static const char* const pictures[] = {
        "/ArrowBlackLeft.png", "/ArrowGreenLeft.png", "/ArrowRedLeft.png",
        "/ArrowBlackTwo.png",  "/ArrowGreentwo.png",  "/ArrowRedTwo.png",
        "/ArrowBlackRight.png", "/ArrowGreenRight.png", "/ArrowRedRight.png",
    };
    if (direction > 8) return QString();
    return imagePath(QString::fromLatin1(pictures[direction]));
}

QString TunnelEndsLayout::pictureOf(const QPushButton* button) const {
    return button == nullptr ? QString() : button->property(kPictureProperty).toString();
}

QString TunnelEndsLayout::pictureOf(const QLabel* marker) const {
    return marker == nullptr ? QString() : marker->property(kPictureProperty).toString();
}

void TunnelEndsLayout::setEditMode(int editMode) {
    editMode_ = editMode;
}

// --- Building ---------------------------------------------------------------

void TunnelEndsLayout::clearWidgetPointers() {
    for (QPushButton** button : {&sourceButton_, &directionButton_, &destinationButton_, &sourceTrafficButton_,
                                 &destinationTrafficButton_})
        *button = nullptr;
    for (QLineEdit** field :
         {&sourceField_, &destinationField_, &sourceTrafficField_, &destinationTrafficField_, &tunnelIdField_})
        *field = nullptr;
    for (QLabel** label : {&sourceMarker_, &destinationMarker_, &sourceTrafficMarker_, &destinationTrafficMarker_,
                           &sourceInfo_, &destinationInfo_, &sourceExample_, &destinationExample_,
                           &sourceTrafficInfo_, &sourceTrafficExample_, &destinationTrafficInfo_,
                           &destinationTrafficExample_, &sourceHint_, &directionHint_, &destinationHint_})
        *label = nullptr;
}

void TunnelEndsLayout::setGatewayMode(std::uint16_t gatewayMode) {
    gatewayMode_ = gatewayMode;
    closeOpenedPopups();
    if (!container_.isNull()) {
        removeWidget(container_.data());
        delete container_.data();
    }
    clearWidgetPointers();

    imageFolder_ = imageFolder();
    container_ = new QWidget(parentWidget_.data());
    auto* grid = new QGridLayout(container_.data());
    hintPalette_ = QPalette();
    hintPalette_.setColor(QPalette::Active, QPalette::WindowText, QColor(162, 162, 162));
    hintPalette_.setColor(QPalette::Inactive, QPalette::WindowText, QColor(162, 162, 162));
    hintPalette_.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));

    if (gatewayMode_ == kGatewayLayout) {
        pictureWidth_ = kGatewayPicture;
        pictureHeight_ = kGatewayPicture;
        buildGateway(grid);
    } else {
        pictureWidth_ = kHostToHostPicture;
        pictureHeight_ = kHostToHostPicture;
        buildHostToHost(grid);
    }
    addWidget(container_.data(), 0, 0);
    // After the container has found its place: moving it into the page
    // would take the focus away again.
    if (gatewayMode_ == kGatewayLayout) sourceField_->setFocus();

    connect(sourceField_, &QLineEdit::textChanged, this, &TunnelEndsLayout::txtSourceChangeText);
    connect(destinationField_, &QLineEdit::textChanged, this, &TunnelEndsLayout::txtDestinationChangeText);
    tunnelIdChanged_ = false;
}

QPushButton* TunnelEndsLayout::makeEndButton(int size) {
    auto* button = new QPushButton(container_.data());
    button->setFlat(true);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    setButtonPicture(button, QStringLiteral(":/%1/question.png").arg(imageFolder_), size, size);
    return button;
}

void TunnelEndsLayout::setButtonPicture(QPushButton* button, const QString& picture, int width, int height) {
    button->setProperty(kPictureProperty, picture);
    button->setIcon(QIcon(picture));
    button->setIconSize(QSize(width, height));
    button->setFixedSize(width, height);
}

QLabel* TunnelEndsLayout::makeMarker() {
    auto* marker = new QLabel(container_.data());
    marker->setFixedSize(kMarkerSize, kMarkerSize);
    marker->setScaledContents(true);
    marker->hide();
    return marker;
}

QLabel* TunnelEndsLayout::makeHint(const QString& text) {
    auto* hint = new QLabel(text, container_.data());
    hint->setPalette(hintPalette_);
    return hint;
}

// A gateway field is 70 pixels wide at the least, and as wide as the longest
// value it takes (a subnet's field: a subnet with its prefix; a longer range
// scrolls in it).
void TunnelEndsLayout::fitField(QLineEdit* field, const QString& longest) {
    field->setMaximumWidth(QWIDGETSIZE_MAX);
    ui::fit::fitWidthToValues(field, {longest, field->placeholderText()});
    field->setFixedWidth(qMax(kGatewayFieldWidth, field->minimumWidth()));
}

QLineEdit* TunnelEndsLayout::makeField(const QString& name, int width) {
    auto* field = new QLineEdit(container_.data());
    field->setObjectName(name);
    field->setMaximumWidth(width);
    field->hide();
    return field;
}

QLayout* TunnelEndsLayout::tunnelIdColumn(QPushButton* button, QLabel* hint, int gap) {
    auto* column = new QVBoxLayout();
    column->addWidget(button, 0, Qt::AlignCenter);
    if (editMode_ == kEditorTab) column->addSpacing(gap);
    tunnelIdField_ = new QLineEdit(container_.data());
    tunnelIdField_->setMinimumWidth(kTunnelIdMinimumWidth);
    tunnelIdField_->setMaximumWidth(kTunnelIdMaximumWidth);
    tunnelIdField_->setInputMask(QStringLiteral("999"));
    tunnelIdField_->hide();
    column->addWidget(tunnelIdField_, 0, Qt::AlignCenter);
    column->addWidget(hint, 0, Qt::AlignCenter);
    column->addStretch(1);
    return column;
}

void TunnelEndsLayout::buildHostToHost(QGridLayout* grid) {
    auto endColumn = [this](QPushButton*& button, QLabel*& hint, const QString& hintText, QLineEdit*& field,
                            const QString& name, QLabel*& marker, QLabel*& info, QLabel*& example) {
        button = makeEndButton(kHostToHostPicture);
        hint = makeHint(hintText);
        field = makeField(name, pictureWidth_);
        marker = makeMarker();
        info = new QLabel(container_.data());
        info->setFixedSize(kMarkerSize, kMarkerSize);
        info->setScaledContents(true);
        info->hide();
        example = new QLabel(container_.data());
        example->setWordWrap(true);
        auto* column = new QVBoxLayout();
        column->addWidget(button, 0, Qt::AlignCenter);
        column->addWidget(hint, 0, Qt::AlignCenter);
        auto* fieldRow = new QHBoxLayout();
        fieldRow->addWidget(field);
        fieldRow->addWidget(marker);
        column->addLayout(fieldRow);
        auto* infoRow = new QHBoxLayout();
        infoRow->addWidget(info, 0, Qt::AlignTop);
        infoRow->addWidget(example, 1);
        column->addLayout(infoRow);
        column->addStretch(1);
        return column;
    };
    QLayout* source = endColumn(sourceButton_, sourceHint_, QStringLiteral("Click to start..."), sourceField_,
                                QStringLiteral("Source"), sourceMarker_, sourceInfo_, sourceExample_);
    directionButton_ = makeEndButton(kHostToHostPicture);
    directionHint_ = makeHint(QStringLiteral("Step3"));
    QLayout* direction = tunnelIdColumn(directionButton_, directionHint_, kEditorGapHostToHost);
    QLayout* destination =
        endColumn(destinationButton_, destinationHint_, QStringLiteral("Step2"), destinationField_,
                  QStringLiteral("Destination"), destinationMarker_, destinationInfo_, destinationExample_);

    grid->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding), 1, 0);
    grid->addLayout(source, 2, 0);
    grid->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 1);
    grid->addLayout(direction, 2, 2);
    grid->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 3);
    grid->addLayout(destination, 2, 4);
    grid->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);

    connect(sourceButton_, &QPushButton::clicked, this, &TunnelEndsLayout::qmlSourceInitilize);
    connect(directionButton_, &QPushButton::clicked, this, &TunnelEndsLayout::qmlDirectionInitilizer);
    connect(destinationButton_, &QPushButton::clicked, this, &TunnelEndsLayout::qmlDestinationInitilize);
}

void TunnelEndsLayout::buildGateway(QGridLayout* grid) {
    // The hints take no place here; they exist so that the end rules can
    // set their texts.
    sourceHint_ = makeHint(QString());
    directionHint_ = makeHint(QString());
    destinationHint_ = makeHint(QString());
    for (QLabel* hint : {sourceHint_, directionHint_, destinationHint_}) hint->hide();

    auto trafficColumn = [this](QPushButton*& button, QLineEdit*& field, const QString& name, QLabel*& marker) {
        button = makeEndButton(kGatewayPicture);
        button->setFixedSize(kGatewayButtonWidth, kGatewayPicture);
        field = makeField(name, kGatewayFieldWidth);
        fitField(field, QStringLiteral("255.255.255.255/32"));
        marker = makeMarker();
        auto* column = new QVBoxLayout();
        column->addWidget(button, 0, Qt::AlignCenter);
        auto* row = new QHBoxLayout();
        row->addWidget(field);
        row->addWidget(marker);
        column->addLayout(row);
        return column;
    };
    auto gatewayColumn = [this](QPushButton*& button, QLineEdit*& field, const QString& name, QLabel*& marker,
                                QLabel*& info, QLabel*& example) {
        button = new QPushButton(container_.data());
        button->setFlat(true);
        button->setAutoDefault(false);
        button->setCursor(Qt::ArrowCursor);
        button->setProperty(kPictureProperty, QStringLiteral(":/%1/GatewayUser.png").arg(imageFolder_));
        button->setIcon(QIcon(button->property(kPictureProperty).toString()));
        button->setIconSize(QSize(kGatewayPicture, kGatewayPicture));
        button->setFixedSize(kGatewayButtonWidth, kGatewayPicture);
        field = makeField(name, kGatewayFieldWidth);
        field->setPlaceholderText(QStringLiteral("IP Address"));
        fitField(field, QStringLiteral("255.255.255.255"));
        field->setValidator(ipPatternValidator());
        field->show();
        marker = makeMarker();
        info = new QLabel(container_.data());
        info->setFixedSize(kMarkerSize, kMarkerSize);
        info->hide();
        example = new QLabel(container_.data());
        example->hide();
        auto* column = new QVBoxLayout();
        column->addWidget(button, 0, Qt::AlignCenter);
        auto* row = new QHBoxLayout();
        row->addWidget(field);
        row->addWidget(marker);
        column->addLayout(row);
        return column;
    };
    auto tunnelPicture = [this] {
        auto* label = new QLabel(container_.data());
        const QString path = QStringLiteral(":/%1/deftunnel.png").arg(imageFolder_);
        label->setProperty(kPictureProperty, path);
        label->setPixmap(QPixmap(path));
        label->setScaledContents(true);
        label->setFixedSize(27, 28);
        return label;
    };
    auto infoRow = [this](QLabel*& info, QLabel*& example) {
        info = new QLabel(container_.data());
        info->setFixedSize(kMarkerSize, kMarkerSize);
        info->setScaledContents(true);
        info->hide();
        example = new QLabel(container_.data());
        example->setWordWrap(true);
        example->hide();
        auto* row = new QHBoxLayout();
        row->addWidget(info, 0, Qt::AlignTop);
        row->addWidget(example, 1);
        return row;
    };

    QLayout* sourceTraffic =
        trafficColumn(sourceTrafficButton_, sourceTrafficField_, QStringLiteral("SourceTraffic"), sourceTrafficMarker_);
    QLayout* sourceGateway = gatewayColumn(sourceButton_, sourceField_, QStringLiteral("Source"), sourceMarker_,
                                           sourceInfo_, sourceExample_);
    directionButton_ = new QPushButton(container_.data());
    directionButton_->setFlat(true);
    directionButton_->setAutoDefault(false);
    setButtonPicture(directionButton_, QStringLiteral(":/%1/ArrowGreentwo.png").arg(imageFolder_), kGatewayPicture,
                     kGatewayPicture);
    QLayout* direction = tunnelIdColumn(directionButton_, directionHint_, kEditorGapGateway);
    QLayout* destinationGateway =
        gatewayColumn(destinationButton_, destinationField_, QStringLiteral("Destination"), destinationMarker_,
                      destinationInfo_, destinationExample_);
    QLayout* destinationTraffic = trafficColumn(destinationTrafficButton_, destinationTrafficField_,
                                                QStringLiteral("DestinationTraffic"), destinationTrafficMarker_);

    grid->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding), 1, 0);
    grid->addLayout(sourceTraffic, 2, 0, Qt::AlignTop);
    grid->addWidget(tunnelPicture(), 2, 1, Qt::AlignTop);
    grid->addLayout(sourceGateway, 2, 2, Qt::AlignTop);
    grid->addLayout(direction, 2, 3, Qt::AlignTop);
    grid->addLayout(destinationGateway, 2, 4, Qt::AlignTop);
    grid->addWidget(tunnelPicture(), 2, 5, Qt::AlignTop);
    grid->addLayout(destinationTraffic, 2, 6, Qt::AlignTop);
    grid->addLayout(infoRow(sourceTrafficInfo_, sourceTrafficExample_), 3, 0, 1, 2);
    grid->addLayout(infoRow(destinationTrafficInfo_, destinationTrafficExample_), 3, 5, 1, 2);
    grid->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding), 4, 0);

    sourceType_ = kGatewayEnd;
    destinationType_ = kGatewayEnd;
    direction_ = kTwoWayDirection;

    connect(sourceTrafficButton_, &QPushButton::clicked, this, &TunnelEndsLayout::qmlSourceGatewayInitilize);
    connect(destinationTrafficButton_, &QPushButton::clicked, this,
            &TunnelEndsLayout::qmlDestinationGatewayInitilize);
    connect(sourceTrafficField_, &QLineEdit::textChanged, this, &TunnelEndsLayout::txtGatewaySourceChangeText);
    connect(destinationTrafficField_, &QLineEdit::textChanged, this,
            &TunnelEndsLayout::txtGatewayDestinationChangeText);
}

// --- Pop-ups ----------------------------------------------------------------

namespace {

int centreOf(const QPushButton* button) {
    return button->x() + button->width() / 2 - 85;
}

}  // namespace

void TunnelEndsLayout::openPopupAt(Popup which, int x, int y, const Item* items, int count,
                                   void (TunnelEndsLayout::*answer)(QString, QString)) {
    closeOpenedPopups();
    PopUpWindow* popup = popup_.open(container_.data());
    openPopup_ = which;
    popup->setGeometry(x, y, kPopupSize, kPopupSize);
    for (int i = 0; i < count; ++i)
        popup->addItem(QString::fromLatin1(items[i].id), QStringLiteral(":/") + imageFolder_ + QLatin1String(items[i].picture),
                       QString::fromLatin1(items[i].toolTip));
    connect(popup, &PopUpWindow::setPopupIndexAddress, this, answer);
    popup->showPopup();
}

void TunnelEndsLayout::qmlSourceInitilize() {
    if (sourceButton_ == nullptr) return;
    static const Item items[] = {{"0", "/user.png", "User"}, {"2", "/SinglePC.png", "Host"}, {"3", "/SubNet.png", "Network"}};
    openPopupAt(Popup::Source, centreOf(sourceButton_) + 20, sourceButton_->y() - 60, items, 3,
                &TunnelEndsLayout::getSourcePicAddress);
}

void TunnelEndsLayout::qmlDestinationInitilize() {
    if (destinationButton_ == nullptr) return;
    static const Item items[] = {{"0", "/user.png", "User"}, {"2", "/SinglePC.png", "Host"}, {"3", "/SubNet.png", "Network"}};
    openPopupAt(Popup::Destination, centreOf(destinationButton_) - 20, destinationButton_->y() - 60, items, 3,
                &TunnelEndsLayout::getDestinationPicAddress);
}

void TunnelEndsLayout::qmlDirectionInitilizer() {
    if (directionButton_ == nullptr) return;
    static const Item items[] = {{"1", "/ArrowGreenLeft.png", ""}, {"4", "/ArrowGreentwo.png", ""}, {"7", "/ArrowGreenRight.png", ""}};
    openPopupAt(Popup::Direction, centreOf(directionButton_), directionButton_->y() - 80, items, 3,
                &TunnelEndsLayout::getDirectionPicAddress);
}

void TunnelEndsLayout::qmlSourceGatewayInitilize() {
    if (sourceTrafficButton_ == nullptr) return;
    static const Item items[] = {{"2", "/SinglePC.png", "Host"}, {"3", "/SubNet.png", "Network"}};
    openPopupAt(Popup::SourceTraffic, 50, 20, items, 2, &TunnelEndsLayout::getSourcePicAddress);
}

void TunnelEndsLayout::qmlDestinationGatewayInitilize() {
    if (destinationTrafficButton_ == nullptr) return;
    static const Item items[] = {{"2", "/SinglePC.png", "Host"}, {"3", "/SubNet.png", "Network"}};
    openPopupAt(Popup::DestinationTraffic, 380, 20, items, 2, &TunnelEndsLayout::getDestinationPicAddress);
}

void TunnelEndsLayout::closeOpenedPopups() {
    popup_.close();
    openPopup_ = Popup::None;
}

// --- Choices ----------------------------------------------------------------

void TunnelEndsLayout::getSourcePicAddress(QString ID, QString picAddress) {
    const std::uint16_t kind = ID.toUShort(nullptr, 10);
    if (gatewayMode_ == kGatewayLayout) {
        sourceTrafficType_ = kind;
        setTrafficEnd(picAddress, kind, kSourceSide, QString());
    } else {
        sourceType_ = kind;
        setTunnelEnd(picAddress, kind, kSourceSide, QString());
    }
}

void TunnelEndsLayout::getDestinationPicAddress(QString ID, QString picAddress) {
    const std::uint16_t kind = ID.toUShort(nullptr, 10);
    if (gatewayMode_ == kGatewayLayout) {
        destinationTrafficType_ = kind;
        setTrafficEnd(picAddress, kind, kDestinationSide, QString());
    } else {
        destinationType_ = kind;
        setTunnelEnd(picAddress, kind, kDestinationSide, QString());
    }
}

void TunnelEndsLayout::getDirectionPicAddress(QString ID, QString picAddress) {
    direction_ = ID.toUShort(nullptr, 10);
    showDirection(picAddress, kDirectionPictureWidth, pictureHeight_ / 2);
}

void TunnelEndsLayout::showDirection(const QString& picture, int width, int height) {
    if (directionButton_ == nullptr) return;
    setButtonPicture(directionButton_, picture, width, height);
    directionHint_->hide();
}

void TunnelEndsLayout::setTunnelEnd(const QString& picture, std::uint16_t kind, int side, const QString& value) {
    if (container_.isNull()) return;
    const bool source = side == kSourceSide;
    QPushButton* button = source ? sourceButton_ : destinationButton_;
    QLineEdit* field = source ? sourceField_ : destinationField_;
    QLabel* marker = source ? sourceMarker_ : destinationMarker_;
    QLabel* info = source ? sourceInfo_ : destinationInfo_;
    QLabel* example = source ? sourceExample_ : destinationExample_;

    info->setPixmap(QPixmap(QStringLiteral(":/") + imageFolder_ + QStringLiteral("/info.png")));
    setButtonPicture(button, picture, pictureWidth_, pictureHeight_);
    if (source) {
        sourceHint_->hide();
        destinationHint_->setText(QStringLiteral("Click to continue..."));
        sourceType_ = kind;
    } else {
        destinationHint_->hide();
        directionHint_->setText(QStringLiteral("Click to end."));
        destinationType_ = kind;
    }
    if (kind == 4) {
        field->hide();
        marker->hide();
        info->hide();
        return;
    }
    field->show();
    field->setReadOnly(false);
    field->setFocus();
    switch (kind) {
        case 0: {
            if (gatewayMode_ == kGatewayLayout) {
                field->setValidator(ipPatternValidator());
                field->setText(value);
            } else {
                field->setValidator(namePatternValidator());
                field->setText(QStringLiteral("Me"));
                field->setReadOnly(true);
            }
            info->hide();
            example->clear();
            const bool anyUser = value == QLatin1String("Any User");
            field->setVisible(!anyUser);
            marker->setVisible(!anyUser);
            break;
        }
        case 1:
            field->setValidator(nullptr);
            info->hide();
            example->clear();
            break;
        case 2:
            example->setText(QStringLiteral("Example: 192.168.0.230"));
            info->show();
            field->setValidator(ipPatternValidator());
            break;
        case 3:
            example->setText(QStringLiteral("Example: 192.168.0.0/24 or 192.168.0.2-192.168.0.12"));
            info->show();
            field->setValidator(networkPatternValidator());
            break;
        default:
            break;
    }
    if (!value.isEmpty())
        field->setText(value);
    else if (!(field->text() == QLatin1String("Me") && field->isReadOnly()))
        field->clear();
}

void TunnelEndsLayout::setTrafficEnd(const QString& picture, std::uint16_t kind, int side, const QString& value) {
    if (gatewayMode_ != kGatewayLayout || container_.isNull()) return;
    const bool source = side == kSourceSide;
    QPushButton* button = source ? sourceTrafficButton_ : destinationTrafficButton_;
    QLineEdit* field = source ? sourceTrafficField_ : destinationTrafficField_;
    QLabel* info = source ? sourceTrafficInfo_ : destinationTrafficInfo_;
    QLabel* example = source ? sourceTrafficExample_ : destinationTrafficExample_;

    for (QLabel* label : {sourceHint_, directionHint_, destinationHint_, sourceInfo_, destinationInfo_,
                          sourceExample_, destinationExample_})
        label->hide();
    setButtonPicture(button, picture, pictureWidth_, pictureHeight_);
    button->setFixedSize(kGatewayButtonWidth, pictureHeight_);
    if (!value.isEmpty()) (source ? sourceTrafficType_ : destinationTrafficType_) = kind;
    field->show();
    field->setReadOnly(false);
    field->setFocus();
    if (kind == 2) {
        example->setText(QStringLiteral("Example: 10.15.0.1"));
        field->setValidator(ipPatternValidator());
    } else if (kind == 3) {
        example->setText(QStringLiteral("Example: 10.15.0.0/16 or 10.15.0.1-10.15.0.8"));
        field->setValidator(networkPatternValidator());
    }
    info->setPixmap(QPixmap(QStringLiteral(":/") + imageFolder_ + QStringLiteral("/info.png")));
    info->show();
    example->show();
    if (!value.isEmpty())
        field->setText(value);
    else
        field->clear();
}

// --- Loading ----------------------------------------------------------------

void TunnelEndsLayout::loadPolicyEnds(std::uint16_t policyType, std::uint16_t sourceKind, const QString& sourceValue,
                                      std::uint16_t destinationKind, const QString& destinationValue,
                                      std::uint16_t direction, std::uint32_t tunnelId,
                                      std::uint16_t /*sourceGatewayKind*/, const QString& sourceGateway,
                                      std::uint16_t /*destinationGatewayKind*/, const QString& destinationGateway) {
    if (policyType == 1) {
        setGatewayMode(kHostToHost);
        setTunnelEnd(endPicture(sourceKind), sourceKind, kSourceSide, sourceValue);
        direction_ = direction;
        showDirection(directionPicture(direction), pictureWidth_, pictureHeight_ / 2);
        setTunnelEnd(endPicture(destinationKind), destinationKind, kDestinationSide, destinationValue);
    } else if (policyType == 2) {
        setGatewayMode(kGatewayLayout);
        const QString gateway = QStringLiteral(":/%1/GatewayUser.png").arg(imageFolder_);
        setTunnelEnd(gateway, kGatewayEnd, kSourceSide, sourceGateway);
        direction_ = kTwoWayDirection;
        showDirection(directionPicture(kTwoWayDirection), pictureWidth_, pictureHeight_ / 2);
        setTunnelEnd(gateway, kGatewayEnd, kDestinationSide, destinationGateway);
        setTrafficEnd(endPicture(sourceKind), sourceKind, kSourceSide, sourceValue);
        setTrafficEnd(endPicture(destinationKind), destinationKind, kDestinationSide, destinationValue);
    } else {
        return;
    }
    if (!container_.isNull()) setTunnelId(tunnelId);
}

void TunnelEndsLayout::setTunnelId(std::uint32_t id) {
    if (id == 0 || tunnelIdField_ == nullptr) return;
    const QString text = QString::number(id);
    tunnelIdField_->setText(text);
    tunnelIdField_->setToolTip(QStringLiteral("Tunnel ID: %1").arg(text));
    tunnelIdField_->show();
    connect(tunnelIdField_, &QLineEdit::textChanged, this, &TunnelEndsLayout::changetunnelidstatus,
            Qt::UniqueConnection);
}

void TunnelEndsLayout::changetunnelidstatus() {
    tunnelIdChanged_ = true;
}

// --- Values -----------------------------------------------------------------

QString TunnelEndsLayout::addressRecordForm(std::uint16_t kind, const QString& text) {
    if (kind == 2) return QString::number(tunnel_ends::hostOrder(text));
    if (text.contains(QLatin1Char('-'))) {
        const QStringList parts = text.split(QLatin1Char('-'));
        return QStringLiteral("%1-%2").arg(tunnel_ends::hostOrder(parts[0])).arg(tunnel_ends::hostOrder(parts[1]));
    }
    if (text.contains(QLatin1Char('/'))) {
        const QStringList parts = text.split(QLatin1Char('/'));
        return QStringLiteral("%1/%2").arg(tunnel_ends::hostOrder(parts[0])).arg(parts[1]);
    }
    return QString::number(tunnel_ends::hostOrder(text));
}

QString TunnelEndsLayout::endValue(std::uint16_t type, const QLineEdit* field) const {
    if (field == nullptr) return QString();
    const QString text = field->text();
    if (gatewayMode_ == kGatewayLayout && type == kGatewayEnd) return QString::number(tunnel_ends::hostOrder(text));
    switch (type) {
        case 4:
            return QString();
        case 2:
        case 3:
            return addressRecordForm(type, text);
        case 0:
            // A stored any-user end is shown as "Any User"; it leaves the
            // page in the form every store and check knows.
            return text == QLatin1String("Any User") ? QStringLiteral("UseRs:AnY") : text;
        default:
            return text;
    }
}

QString TunnelEndsLayout::getSourceEndValue() const {
    return endValue(sourceType_, sourceField_);
}

QString TunnelEndsLayout::getDestinationEndValue() const {
    return endValue(destinationType_, destinationField_);
}

QString TunnelEndsLayout::getSourceTrafficValue() const {
    if (sourceTrafficField_ == nullptr || (sourceTrafficType_ != 2 && sourceTrafficType_ != 3)) return QString();
    return addressRecordForm(sourceTrafficType_, sourceTrafficField_->text());
}

QString TunnelEndsLayout::getDestinationTrafficValue() const {
    if (destinationTrafficField_ == nullptr || (destinationTrafficType_ != 2 && destinationTrafficType_ != 3))
        return QString();
    return addressRecordForm(destinationTrafficType_, destinationTrafficField_->text());
}

int TunnelEndsLayout::getTunnelId() const {
    if (tunnelIdField_ == nullptr || tunnelIdField_->text().isEmpty()) return 0;
    return tunnelIdField_->text().toInt();
}

}  // namespace corvan::policy_editor
