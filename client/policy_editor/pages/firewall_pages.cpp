#include "client/policy_editor/pages/firewall_pages.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QSpacerItem>
#include <algorithm>
#include <vector>

#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pictures/editor_pictures.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

namespace {

constexpr int kLargePictures = 1;
constexpr std::uint16_t kNoEnd = 0xFFFF;
constexpr std::uint16_t kNoArrow = 0xFFFF;
constexpr std::uint16_t kDrawnAsHostToHost = 1;  // the policy type the firewall pictures are drawn as
constexpr int kAccess = 1;
constexpr int kDeny = 2;

QSpacerItem* verticalSpacer() {
    return new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

QSpacerItem* horizontalSpacer() {
    return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// The rendering of one end, an optional arrow and nothing else, large.
QString identityPicture(std::uint16_t kind, const QString& value, std::uint16_t arrow) {
    return PolicySchemaCreator(kLargePictures)
        .createSchema(kind, value, kNoEnd, QString(), arrow, QString(), kDrawnAsHostToHost, QString(), QString());
}

}  // namespace

const QString& FirewallPageTexts::errorTitle() {
    static const QString text = QStringLiteral("Error");
    return text;
}

const QString& FirewallPageTexts::noIdentity() {
    static const QString text = QStringLiteral("Please specify the identity whom you want to define a policy for.");
    return text;
}

const QString& FirewallPageTexts::noTrafficType() {
    static const QString text = QStringLiteral("Please specify the type of traffic.");
    return text;
}

const QString& FirewallPageTexts::noTrafficEnd() {
    static const QString text = QStringLiteral("Please specify the firewall source/destination.");
    return text;
}

const QString& FirewallPageTexts::unsupportedCombination() {
    static const QString text =
        QStringLiteral("Currently, the selected combination of firewall and direction is not supported.");
    return text;
}

// --- Page 9 ---------------------------------------------------------------

WhomDefineFirewallPolicy::WhomDefineFirewallPolicy(QWidget* parentWidget)
    : parentWidget_(parentWidget),
      chooser_(new SelectionFirewallLayout(parentWidget, SelectionFirewallLayout::kSourceVariant,
                                           SelectionFirewallLayout::kBelowButton)),
      title_(QStringLiteral("Whom you want to define a policy for?")) {
    addItem(verticalSpacer(), 0, 0);
    addLayout(chooser_, 1, 0);
    addItem(verticalSpacer(), 2, 0);
}

std::uint16_t WhomDefineFirewallPolicy::getEndType() const {
    return chooser_->getEndType();
}

QString WhomDefineFirewallPolicy::getEndValue(bool recordForm) const {
    return recordForm ? chooser_->getEndValue() : chooser_->getEnteredText();
}

bool WhomDefineFirewallPolicy::checkPage() {
    if (chooser_->isValid()) return true;
    QString text = chooser_->getStatusText();
    if (text == SelectionFirewallLayout::unknownStatus()) text = FirewallPageTexts::noIdentity();
    emit showMessage(FirewallPageTexts::errorTitle(), text, QMessageBox::Critical);
    return false;
}

void WhomDefineFirewallPolicy::closeOpenedPopups() {
    chooser_->closePopup();
}

// --- Page 10 --------------------------------------------------------------

InboundOutboundFirewallSelectionLayout::InboundOutboundFirewallSelectionLayout(QWidget* parentWidget)
    : inboundBox_(new QCheckBox(QStringLiteral("Inbound"), parentWidget)),
      outboundBox_(new QCheckBox(QStringLiteral("Outbound"), parentWidget)),
      identityLabel_(new QLabel(parentWidget)),
      arrowLabel_(new QLabel(parentWidget)),
      title_(QStringLiteral("Which type of traffic you want to define a policy for?")) {
    inboundBox_->setChecked(true);
    identityLabel_->setTextFormat(Qt::RichText);
    identityLabel_->setScaledContents(true);
    arrowLabel_->setFixedSize(128, 64);
    arrowLabel_->setScaledContents(true);
    showArrow(QStringLiteral("/ArrowBlackLeft.png"));

    auto* pictureRow = new QHBoxLayout();
    pictureRow->addItem(horizontalSpacer());
    pictureRow->addWidget(identityLabel_);
    pictureRow->addWidget(arrowLabel_);
    pictureRow->addItem(horizontalSpacer());

    addWidget(inboundBox_, 0, 0);
    addWidget(outboundBox_, 1, 0);
    addItem(verticalSpacer(), 2, 0);
    addLayout(pictureRow, 3, 0);
    addItem(verticalSpacer(), 4, 0);

    connect(inboundBox_, &QCheckBox::stateChanged, this, &InboundOutboundFirewallSelectionLayout::setDirectionImage);
    connect(outboundBox_, &QCheckBox::stateChanged, this,
            &InboundOutboundFirewallSelectionLayout::setDirectionImage);
}

void InboundOutboundFirewallSelectionLayout::showArrow(const QString& fileName) {
    if (fileName.isEmpty()) {
        arrowPicture_.clear();
        arrowLabel_->clear();
        return;
    }
    arrowPicture_ = imagePath(fileName);
    arrowLabel_->setPixmap(QPixmap(arrowPicture_));
}

void InboundOutboundFirewallSelectionLayout::setDirectionImage(int /*state*/) {
    const bool in = inboundBox_->isChecked();
    const bool out = outboundBox_->isChecked();
    directionSelected_ = in || out;
    if (in && out) {
        direction_ = kBoth;
        showArrow(QStringLiteral("/ArrowBlackTwo.png"));
    } else if (in) {
        direction_ = kInbound;
        showArrow(QStringLiteral("/ArrowBlackLeft.png"));
    } else if (out) {
        direction_ = kOutbound;
        showArrow(QStringLiteral("/ArrowBlackRight.png"));
    } else {
        direction_ = kNoDirection;
        showArrow(QString());
    }
}

bool InboundOutboundFirewallSelectionLayout::checkPage() {
    if (directionSelected_) return true;
    emit showMessage(FirewallPageTexts::errorTitle(), FirewallPageTexts::noTrafficType(), QMessageBox::Critical);
    return false;
}

void InboundOutboundFirewallSelectionLayout::setIdentity(std::uint16_t kind, const QString& value) {
    identityLabel_->setText(identityPicture(kind, value, kNoArrow));
}

// --- Page 11 --------------------------------------------------------------

SourceFirewallTrafficLayout::SourceFirewallTrafficLayout(QWidget* parentWidget)
    : chooser_(new SelectionFirewallLayout(parentWidget, SelectionFirewallLayout::kSourceVariant,
                                           SelectionFirewallLayout::kBelowButton)),
      parentWidget_(parentWidget),
      schemaLabel_(new QLabel(parentWidget)),
      title_(QStringLiteral("Where is traffic source/destination?")) {
    schemaLabel_->setTextFormat(Qt::RichText);
    schemaLabel_->setAlignment(Qt::AlignCenter);

    auto* row = new QHBoxLayout();
    row->addItem(horizontalSpacer());
    row->addWidget(schemaLabel_, 0, Qt::AlignCenter);
    row->addLayout(chooser_);
    row->setAlignment(chooser_, Qt::AlignCenter);
    row->addItem(horizontalSpacer());

    addItem(verticalSpacer(), 0, 0);
    addLayout(row, 1, 0);
    addItem(verticalSpacer(), 2, 0);
}

std::uint16_t SourceFirewallTrafficLayout::getEndType() const {
    return chooser_->getEndType();
}

QString SourceFirewallTrafficLayout::getEndValue(bool recordForm) const {
    return recordForm ? chooser_->getEndValue() : chooser_->getEnteredText();
}

void SourceFirewallTrafficLayout::setIdentity(std::uint16_t identityKind, const QString& identityValue,
                                              int directionCode) {
    identityKind_ = identityKind;
    identityValue_ = identityValue;
    schemaLabel_->setText(identityPicture(identityKind, identityValue, static_cast<std::uint16_t>(directionCode)));
}

bool SourceFirewallTrafficLayout::isSupportedCombination() const {
    const std::uint16_t trafficKind = chooser_->getEndType();
    std::vector<policy::EndTypePair> allowed;
    std::vector<policy::EndTypePair> withAnyNetwork;
    policy::PolicyWizardCommon(policy::kDefaultAnsiCodePage).fillEndTypePairs(allowed, &withAnyNetwork);
    policy::EndTypePair pair;
    pair.sourceTunnelType = identityKind_;
    pair.DestinationTunnelType = trafficKind;
    const bool listed = std::find(allowed.begin(), allowed.end(), pair) != allowed.end() ||
                        std::find(withAnyNetwork.begin(), withAnyNetwork.end(), pair) != withAnyNetwork.end();
    if (!listed) return false;
    if (identityKind_ == SelectionFirewallLayout::kAnyEnd || trafficKind == SelectionFirewallLayout::kAnyEnd)
        return true;
    // The same end on both pages, compared as the record will hold them.
    return SelectionFirewallLayout::recordForm(identityKind_, identityValue_) != chooser_->getEndValue();
}

bool SourceFirewallTrafficLayout::checkPage() {
    if (!chooser_->isValid()) {
        QString text = chooser_->getStatusText();
        if (text == SelectionFirewallLayout::unknownStatus()) text = FirewallPageTexts::noTrafficEnd();
        emit showMessage(FirewallPageTexts::errorTitle(), text, QMessageBox::Critical);
        return false;
    }
    if (isSupportedCombination()) return true;
    emit showMessage(FirewallPageTexts::errorTitle(), FirewallPageTexts::unsupportedCombination(),
                     QMessageBox::Critical);
    return false;
}

void SourceFirewallTrafficLayout::closeOpenedPopups() {
    chooser_->closePopup();
}

// --- Page 12 --------------------------------------------------------------

FirewallAccessAllow::FirewallAccessAllow(QWidget* parentWidget)
    : yesButton_(new QRadioButton(QStringLiteral("Yes"), parentWidget)),
      noButton_(new QRadioButton(QStringLiteral("No"), parentWidget)),
      schemaLabel_(new QLabel(parentWidget)),
      parentWidget_(parentWidget),
      title_(QStringLiteral("Should this access be allowed?")) {
    yesButton_->setChecked(true);
    schemaLabel_->setTextFormat(Qt::RichText);
    schemaLabel_->setScaledContents(true);

    auto* row = new QHBoxLayout();
    row->addItem(horizontalSpacer());
    row->addWidget(schemaLabel_);
    row->addItem(horizontalSpacer());

    addWidget(yesButton_, 0, 0);
    addWidget(noButton_, 1, 0);
    addItem(verticalSpacer(), 2, 0);
    addLayout(row, 3, 0);
    addItem(verticalSpacer(), 4, 0);

    connect(yesButton_, &QRadioButton::clicked, this, &FirewallAccessAllow::setDirectionImage);
    connect(noButton_, &QRadioButton::clicked, this, &FirewallAccessAllow::setDirectionImage);
}

void FirewallAccessAllow::setPolicyEnds(std::uint16_t identityKind, const QString& identityValue,
                                        std::uint16_t trafficKind, const QString& trafficValue, int directionCode,
                                        const QString& serviceText) {
    identityKind_ = identityKind;
    identityValue_ = identityValue;
    trafficKind_ = trafficKind;
    trafficValue_ = trafficValue;
    directionType_ = directionCode;
    serviceText_ = serviceText;
    setDirectionImage();
}

void FirewallAccessAllow::setDirectionImage() {
    // The stored value is the direction code at first and the DirectionType
    // afterwards; both lie in the same third, so the direction is kept.
    const int b = directionType_;
    int direction = 6;
    if (b >= 0 && b <= 2)
        direction = 0;
    else if (b >= 3 && b <= 5)
        direction = 3;
    directionType_ = direction + (yesButton_->isChecked() ? kAccess : kDeny);
    drawSchema();
}

void FirewallAccessAllow::drawSchema() {
    schemaLabel_->setText(PolicySchemaCreator(kLargePictures)
                              .createSchema(identityKind_, identityValue_, trafficKind_, trafficValue_,
                                            static_cast<std::uint16_t>(directionType_), serviceText_,
                                            kDrawnAsHostToHost, QString(), QString()));
}

}  // namespace corvan::policy_editor
