#include "client/policy_editor/pages/firewall_end_chooser.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegExpValidator>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "client/policy_editor/pictures/editor_pictures.h"
#include "common/common_tools.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

constexpr int kLargeButton = 128;
constexpr int kStoredButton = 64;
constexpr int kStoredDirectionHeight = 30;
constexpr int kIconSize = 16;
constexpr int kEditWidth = 128;
constexpr int kEmptyColumnWidth = 140;
constexpr int kPopupSize = 30;

// Where a pop-up opens relative to the button.
constexpr int kDirectionSelection = 2;  // setPopupLocation's override for the direction pop-up

QString octet() {
    return QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])");
}

QString dotted() {
    const QString o = octet();
    return o + QStringLiteral("\\.") + o + QStringLiteral("\\.") + o + QStringLiteral("\\.") + o;
}

// The address of a dotted text with the first octet in the high byte.
std::uint32_t hostOrder(const QString& dottedText) {
    const std::uint32_t network = common::CommonTools::Ip2Dw(dottedText.toStdString());
    return ((network & 0xFFu) << 24) | ((network & 0xFF00u) << 8) | ((network >> 8) & 0xFF00u) | (network >> 24);
}

bool isDotted(const QString& text) {
    return common::CommonTools::isValidIpText(text.toStdString());
}

// An address the token's reader keeps in a network end: first octet not 0,
// last octet not 255.
bool isUsable(std::uint32_t address) {
    return (address >> 24) != 0 && (address & 0xFFu) != 0xFFu;
}

bool isAcceptedNetwork(const QString& text) {
    if (text.contains(QLatin1Char('-'))) {
        const QStringList parts = text.split(QLatin1Char('-'));
        if (parts.size() != 2 || !isDotted(parts[0]) || !isDotted(parts[1])) return false;
        const std::uint32_t start = hostOrder(parts[0]);
        const std::uint32_t end = hostOrder(parts[1]);
        return start <= end && isUsable(start) && isUsable(end);
    }
    if (text.contains(QLatin1Char('/'))) {
        const QStringList parts = text.split(QLatin1Char('/'));
        if (parts.size() != 2) return false;
        // The subnet check converts no text, so the code page is given
        // rather than read from the configuration on every key press.
        const policy::PolicyWizardCommon common(policy::kDefaultAnsiCodePage);
        if (!common.isValidSubnet(parts[0].toStdString(), parts[1].toStdString())) return false;
        // 255.255.255.255 with any prefix is a subnet of its own kind that
        // the reader keeps; every other subnet address has its last octet
        // below 255 once its host bits are clear.
        return isUsable(hostOrder(parts[0])) || hostOrder(parts[0]) == 0xFFFFFFFFu;
    }
    return isDotted(text) && isUsable(hostOrder(text));
}

struct Entry {
    const char* id;
    const char* toolTip;
    const char* picture;
};

constexpr Entry kEndEntries[] = {
    {"0", "User", "/user.png"},
    {"2", "Host", "/SinglePC.png"},
    {"3", "Network", "/SubNet.png"},
    {"4", "Any", "/AnyNetwork.png"},
};

constexpr Entry kDirectionEntries[] = {
    {"2", "Inbound & Deny Firewall", "/ArrowRedLeft.png"},
    {"5", "Inbound and Outbound & Deny Firewall", "/ArrowRedTwo.png"},
    {"8", "Outbound & Deny Firewall", "/ArrowRedRight.png"},
    {"1", "Inbound & Access Firewall", "/ArrowGreenLeft.png"},
    {"4", "Inbound and Outbound & Access Firewall", "/ArrowGreentwo.png"},
    {"7", "Outbound & Access Firewall", "/ArrowGreenRight.png"},
};

}  // namespace

const QString& SelectionFirewallLayout::anyUserValue() {
    static const QString text = QStringLiteral("UseRs:AnY");
    return text;
}

const QString& SelectionFirewallLayout::anyUserDisplay() {
    static const QString text = QStringLiteral("Any User");
    return text;
}

const QString& SelectionFirewallLayout::unknownStatus() {
    static const QString text = QStringLiteral("Unknown");
    return text;
}

const QString& SelectionFirewallLayout::okStatus() {
    static const QString text = QStringLiteral("OK");
    return text;
}

const QString& SelectionFirewallLayout::emptyValueStatus() {
    static const QString text = QStringLiteral("Please fill the required value.");
    return text;
}

const QString& SelectionFirewallLayout::invalidHostStatus() {
    static const QString text = QStringLiteral("The specified IP address is invalid.");
    return text;
}

const QString& SelectionFirewallLayout::invalidNetworkStatus() {
    static const QString text = QStringLiteral("The specified network address is invalid.");
    return text;
}

const QString& SelectionFirewallLayout::validStyle() {
    static const QString text = QStringLiteral("border: 2px solid green");
    return text;
}

const QString& SelectionFirewallLayout::invalidStyle() {
    static const QString text = QStringLiteral("border: 2px solid red; background: rgb(255,255,192)");
    return text;
}

QString SelectionFirewallLayout::namePattern() {
    return QStringLiteral("([^']){1,50}");
}

QString SelectionFirewallLayout::singleAddressPattern() {
    return QStringLiteral("^") + dotted() + QStringLiteral("$");
}

QString SelectionFirewallLayout::rangeOrSubnetPattern() {
    const QString o = octet();
    const QString range = QStringLiteral("^") + dotted() + QStringLiteral("\\-") + dotted() + QStringLiteral("$");
    const QString subnet = QStringLiteral("^") + dotted() + QStringLiteral("\\/") + o + QStringLiteral("$");
    return QStringLiteral("^(") + range + QStringLiteral(")|") + QStringLiteral("(") + subnet + QStringLiteral(")$");
}

QString SelectionFirewallLayout::pictureOf(int variant, std::uint16_t kindOrDirection) {
    const char* file = nullptr;
    if (variant == kDirectionVariant) {
        switch (kindOrDirection) {
            case 1: file = "/ArrowGreenLeft.png"; break;
            case 2: file = "/ArrowRedLeft.png"; break;
            case 4: file = "/ArrowGreentwo.png"; break;
            case 5: file = "/ArrowRedTwo.png"; break;
            case 7: file = "/ArrowGreenRight.png"; break;
            case 8: file = "/ArrowRedRight.png"; break;
            default: break;
        }
    } else {
        switch (kindOrDirection) {
            case kUserEnd: file = "/user.png"; break;
            case kGroupEnd: file = "/group.png"; break;
            case kHostEnd: file = "/SinglePC.png"; break;
            case kNetworkEnd: file = "/SubNet.png"; break;
            case kAnyEnd: file = "/AnyNetwork.png"; break;
            default: break;
        }
    }
    return file == nullptr ? QString() : imagePath(QString::fromLatin1(file));
}

SelectionFirewallLayout::SelectionFirewallLayout(QWidget* parentWidget, int variant, std::uint16_t positionType)
    : imageFolder_(imageFolder()),
      statusText_(unknownStatus()),
      parentWidget_(parentWidget),
      positionType_(positionType),
      pattern_(QString(), Qt::CaseInsensitive),
      validator_(new QRegExpValidator(this)),
      variant_(variant) {
    pictureButton_ = new QPushButton(parentWidget);
    pictureButton_->setFlat(true);
    pictureButton_->setCursor(Qt::PointingHandCursor);
    pictureButton_->setAutoDefault(false);
    pictureButton_->setIconSize(QSize(kLargeButton, kLargeButton));
    pictureButton_->setFixedSize(kLargeButton, kLargeButton);
    showButtonPicture(QStringLiteral(":/%1/question.png").arg(imageFolder_));

    hintLabel_ = new QLabel(parentWidget);
    hintLabel_->setWordWrap(true);

    if (variant_ == kDirectionVariant) {
        buildDirectionVariant();
        connect(pictureButton_, &QPushButton::clicked, this, &SelectionFirewallLayout::qmlFirewalDiectionlInitilize);
    } else {
        buildEndVariant();
        connect(addressEdit_, &QLineEdit::textChanged, this, &SelectionFirewallLayout::validateEnteredValues);
        connect(pictureButton_, &QPushButton::clicked, this, &SelectionFirewallLayout::qmlFirewallInitilize);
    }
}

SelectionFirewallLayout::~SelectionFirewallLayout() = default;

void SelectionFirewallLayout::buildEndVariant() {
    QWidget* parent = parentWidget_.data();
    infoIcon_ = new QLabel(parent);
    infoIcon_->setPixmap(QPixmap(QStringLiteral(":/") + imageFolder_ + QStringLiteral("/info.png")));
    infoIcon_->setScaledContents(true);
    infoIcon_->setFixedSize(kIconSize, kIconSize);
    statusIcon_ = new QLabel(parent);
    statusIcon_->setScaledContents(true);
    statusIcon_->setFixedSize(kIconSize, kIconSize);
    addressEdit_ = new QLineEdit(parent);
    addressEdit_->setMaximumWidth(kEditWidth);
    addressEdit_->setStyleSheet(invalidStyle());
    addressEdit_->setValidator(validator_);

    auto* editRow = new QHBoxLayout();
    editRow->addWidget(addressEdit_);
    editRow->addWidget(statusIcon_, 0, Qt::AlignRight);
    auto* hintRow = new QHBoxLayout();
    hintRow->addWidget(infoIcon_, 0, Qt::AlignRight);
    hintRow->addWidget(hintLabel_);
    auto* emptyWidget = new QWidget(parent);
    emptyWidget->setMinimumWidth(kEmptyColumnWidth);

    addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 0, 6, 1);
    addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 0, 1);
    addWidget(pictureButton_, 1, 1, Qt::AlignCenter);
    addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 2, 1);
    addLayout(editRow, 3, 1);
    addLayout(hintRow, 4, 1);
    addWidget(emptyWidget, 5, 1);
    addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2, 6, 1);

    infoIcon_->hide();
    statusIcon_->hide();
    addressEdit_->hide();
}

void SelectionFirewallLayout::buildDirectionVariant() {
    auto* column = new QVBoxLayout();
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    column->addWidget(hintLabel_, 0, Qt::AlignCenter);
    column->addWidget(pictureButton_, 0, Qt::AlignCenter);
    column->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    addLayout(column, 0, 0, Qt::AlignCenter);
}

QString SelectionFirewallLayout::getEnteredText() const {
    return addressEdit_ == nullptr ? QString() : addressEdit_->text();
}

QString SelectionFirewallLayout::getEndValue() const {
    return recordForm(endKind_, getEnteredText());
}

QString SelectionFirewallLayout::recordForm(std::uint16_t kind, const QString& text) {
    switch (kind) {
        case kAnyEnd:
            return QString();
        case kHostEnd:
            return QString::number(hostOrder(text));
        case kNetworkEnd: {
            if (text.contains(QLatin1Char('-'))) {
                const QString start = text.section(QLatin1Char('-'), 0, 0);
                const QString end = text.section(QLatin1Char('-'), 1);
                return QStringLiteral("%1-%2").arg(hostOrder(start)).arg(hostOrder(end));
            }
            if (text.contains(QLatin1Char('/'))) {
                const QString address = text.section(QLatin1Char('/'), 0, 0);
                const QString prefix = text.section(QLatin1Char('/'), 1);
                return QString::number(hostOrder(address)) + QLatin1Char('/') + prefix;
            }
            return text;
        }
        default:
            return text;
    }
}

bool SelectionFirewallLayout::isAcceptedAddress(std::uint16_t kind, const QString& text) {
    if (kind == kHostEnd) {
        const QRegExp pattern(singleAddressPattern(), Qt::CaseInsensitive);
        return pattern.exactMatch(text) && common::isHostAddress(hostOrder(text));
    }
    if (kind == kNetworkEnd) {
        const QRegExp pattern(rangeOrSubnetPattern(), Qt::CaseInsensitive);
        return pattern.exactMatch(text) && isAcceptedNetwork(text);
    }
    return false;
}

void SelectionFirewallLayout::setHintText(const QString& text) {
    hintLabel_->setText(text);
    hintLabel_->setToolTip(text);
}

void SelectionFirewallLayout::closePopup() {
    popup_.close();
}

void SelectionFirewallLayout::showButtonPicture(const QString& path) {
    buttonPicture_ = path;
    // A picture missing from the resources leaves the button empty; the
    // choice still counts.
    pictureButton_->setIcon(QIcon(path));
}

void SelectionFirewallLayout::qmlFirewallInitilize() {
    PopUpWindow* popup = popup_.open(parentWidget_.data());
    emit closeOtherPopup();
    setPopupLocation(0);
    for (const Entry& entry : kEndEntries)
        popup->addItem(QString::fromLatin1(entry.id), QStringLiteral(":/") + imageFolder_ + QLatin1String(entry.picture),
                       QString::fromLatin1(entry.toolTip));
    connect(popup, &PopUpWindow::setPopupIndexAddress, this, &SelectionFirewallLayout::getFirewallPicAddress);
    popup->showPopup();
}

void SelectionFirewallLayout::qmlFirewalDiectionlInitilize() {
    PopUpWindow* popup = popup_.open(parentWidget_.data());
    emit closeOtherPopup();
    setPopupLocation(kDirectionSelection);
    for (const Entry& entry : kDirectionEntries)
        popup->addItem(QString::fromLatin1(entry.id), QStringLiteral(":/") + imageFolder_ + QLatin1String(entry.picture),
                       QString::fromLatin1(entry.toolTip));
    connect(popup, &PopUpWindow::setPopupIndexAddress, this,
            &SelectionFirewallLayout::getFirewallDirectionPicAddress);
    popup->showPopup();
}

void SelectionFirewallLayout::setPopupLocation(int selectionType) {
    PopUpWindow* popup = popup_.current();
    if (popup == nullptr) return;
    // The button's place in the widget the pop-up lies in.
    QPoint button = pictureButton_->pos();
    QWidget* parent = parentWidget_.data();
    if (parent != nullptr && parent != pictureButton_->parentWidget() && parent->isAncestorOf(pictureButton_))
        button = pictureButton_->mapTo(parent, QPoint(0, 0));

    int x = 0;
    int y = 0;
    if (positionType_ == kBelowButton) {
        x = button.x() - 50;
        y = button.y() + 65;
    } else if (positionType_ == kAboveButton) {
        x = button.x() - 35;
        y = button.y() - 40;
    }
    if (selectionType == kDirectionSelection) {
        x = button.x() - 100;
        y = button.y() - 40;
    }
    popup->setGeometry(qMax(x, 0), qMax(y, 0), kPopupSize, kPopupSize);
}

void SelectionFirewallLayout::getFirewallPicAddress(QString ID, QString picAddress) {
    endKind_ = ID.toUShort(nullptr, 10);
    if (addressEdit_ != nullptr) addressEdit_->clear();
    applyEndKind(picAddress);
}

void SelectionFirewallLayout::getFirewallDirectionPicAddress(QString ID, QString picAddress) {
    endKind_ = ID.toUShort(nullptr, 10);
    showButtonPicture(picAddress);
    emit setDirectionType(endKind_);
}

void SelectionFirewallLayout::setPattern(const QString& pattern) {
    pattern_.setPattern(pattern);
    pattern_.setCaseSensitivity(Qt::CaseInsensitive);
    validator_->setRegExp(pattern_);
    addressEdit_->setValidator(validator_);
}

void SelectionFirewallLayout::applyEndKind(const QString& picture) {
    showButtonPicture(picture);
    if (addressEdit_ == nullptr) return;
    validateEnteredValues(addressEdit_->text());

    QString hint;
    bool hintShown = false;
    switch (endKind_) {
        case kUserEnd:
            setPattern(namePattern());
            addressEdit_->setReadOnly(true);
            addressEdit_->setText(QStringLiteral("Me"));
            break;
        case kGroupEnd:
            setPattern(namePattern());
            addressEdit_->setReadOnly(false);
            break;
        case kHostEnd:
            setPattern(singleAddressPattern());
            addressEdit_->setReadOnly(false);
            hint = QStringLiteral(" Example: 192.168.0.230");
            hintShown = true;
            break;
        case kNetworkEnd:
            setPattern(rangeOrSubnetPattern());
            addressEdit_->setReadOnly(false);
            hint = QStringLiteral(" Example: 192.168.0.0/24 or 192.168.0.2-192.168.0.12");
            hintShown = true;
            break;
        default:
            addressEdit_->hide();
            statusIcon_->hide();
            infoIcon_->hide();
            hintLabel_->hide();
            valid_ = true;
            return;
    }
    addressEdit_->show();
    addressEdit_->setFocus();
    setHintText(hint);
    infoIcon_->setVisible(hintShown);
    hintLabel_->setVisible(hintShown);
}

void SelectionFirewallLayout::validateEnteredValues(QString text) {
    if (addressEdit_ == nullptr) return;
    switch (endKind_) {
        case kUserEnd:
        case kGroupEnd:
            statusIcon_->show();
            validInvalidStyle(true);
            break;
        case kHostEnd:
        case kNetworkEnd:
            statusIcon_->show();
            validInvalidStyle(isAcceptedAddress(endKind_, text));
            break;
        default:
            valid_ = true;
            statusIcon_->hide();
            addressEdit_->hide();
            break;
    }
}

void SelectionFirewallLayout::validInvalidStyle(bool style) {
    if (addressEdit_ == nullptr) return;
    if (style) {
        statusPicture_ = QStringLiteral(":/") + imageFolder_ + QStringLiteral("/ok.png");
        addressEdit_->setStyleSheet(validStyle());
        valid_ = true;
        statusText_ = okStatus();
    } else {
        statusPicture_ = QStringLiteral(":/") + imageFolder_ + QStringLiteral("/delete.png");
        addressEdit_->setStyleSheet(invalidStyle());
        valid_ = false;
        if (addressEdit_->text().isEmpty())
            statusText_ = emptyValueStatus();
        else if (endKind_ == kHostEnd)
            statusText_ = invalidHostStatus();
        else if (endKind_ == kNetworkEnd)
            statusText_ = invalidNetworkStatus();
    }
    statusIcon_->setPixmap(QPixmap(statusPicture_));
}

void SelectionFirewallLayout::setEndPoint(std::uint16_t kind, const QString& displayValue) {
    if (variant_ == kDirectionVariant) {
        pictureButton_->setIconSize(QSize(kStoredButton, kStoredDirectionHeight));
        pictureButton_->setFixedSize(kStoredButton, kStoredDirectionHeight);
        getFirewallDirectionPicAddress(QString::number(kind), pictureOf(variant_, kind));
        return;
    }
    pictureButton_->setIconSize(QSize(kStoredButton, kStoredButton));
    pictureButton_->setFixedSize(kStoredButton, kStoredButton);
    addressEdit_->setMaximumWidth(kEditWidth);
    infoIcon_->setFixedSize(kIconSize, kIconSize);
    statusIcon_->setFixedSize(kIconSize, kIconSize);
    getFirewallPicAddress(QString::number(kind), pictureOf(variant_, kind));

    const bool anyUser = displayValue == anyUserDisplay();
    switch (kind) {
        case kUserEnd:
            addressEdit_->setText(anyUser ? anyUserValue() : displayValue);
            break;
        case kAnyEnd:
            addressEdit_->setText(QStringLiteral("Any"));
            addressEdit_->hide();
            statusIcon_->hide();
            return;
        default:
            addressEdit_->setText(displayValue);
            break;
    }
    if (kind <= kNetworkEnd) {
        addressEdit_->setVisible(!anyUser);
        statusIcon_->setVisible(!anyUser);
    }
}

}  // namespace corvan::policy_editor
