#include "client/policy_editor/pages/advanced_policy_setting_layout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpacerItem>

#include "client/ui/widgets/gip_edit.h"
#include "common/common_tools.h"

namespace corvan::policy_editor {

namespace {

constexpr int kEditMaxWidth = 150;

QComboBox* endChoice() {
    auto* choice = new QComboBox();
    choice->addItem(QStringLiteral("From Packet"));
    choice->addItem(QStringLiteral("Specific"));
    choice->setMaximumWidth(kEditMaxWidth);
    choice->hide();
    return choice;
}

ui::GIPEdit* hiddenAddressEdit(QWidget* parent) {
    auto* edit = new ui::GIPEdit(parent);
    edit->setMaximumWidth(kEditMaxWidth);
    edit->hide();
    return edit;
}

// The decimal text of a 32-bit address, shown dotted with the first octet
// from the low byte.
QString dottedFromDecimal(const QString& decimal) {
    bool ok = false;
    const qulonglong number = decimal.toULongLong(&ok, 10);
    const auto value = static_cast<std::uint32_t>(ok ? number : 0);
    return QString::fromStdString(common::CommonTools::Dw2Ip(value));
}

}  // namespace

AdvancedPolicySettingLayout::AdvancedPolicySettingLayout(std::uint16_t kind, QWidget* parent)
    : kind_(kind),
      vipGroup_(new QGroupBox(QStringLiteral("Virtual IP"))),
      vipDisable_(new QRadioButton(QStringLiteral("Disable"))),
      vipDynamic_(new QRadioButton(QStringLiteral("Dynamic"))),
      vipStatic_(new QRadioButton(QStringLiteral("Static"))),
      dynamicPlaceholder_(new QLineEdit()),
      vipEdit_(hiddenAddressEdit(parent)),
      natGroup_(new QGroupBox(QStringLiteral("NAT Decision"))),
      natTick_(new QCheckBox(QStringLiteral("Accept packets from any NAT"))),
      sourceLabel_(new QLabel(QStringLiteral("Source: "))),
      sourceType_(endChoice()),
      sourceEdit_(hiddenAddressEdit(parent)),
      destinationLabel_(new QLabel(QStringLiteral("Destination: "))),
      destinationType_(endChoice()),
      destinationEdit_(hiddenAddressEdit(parent)) {
    // "Virtual IP": the three modes, the address beside Static. The plain
    // edit beside Dynamic only holds the column and is never shown.
    vipDisable_->setChecked(true);
    dynamicPlaceholder_->hide();
    auto* vip = new QGridLayout(vipGroup_);
    vip->addWidget(vipDisable_, 0, 0);
    vip->addWidget(vipDynamic_, 1, 0);
    vip->addWidget(dynamicPlaceholder_, 1, 1);
    vip->addWidget(vipStatic_, 2, 0);
    vip->addWidget(vipEdit_, 2, 1);
    vip->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 2);

    // "NAT Decision": the tick, and the two rows nothing shows.
    natTick_->setChecked(true);
    sourceLabel_->setBuddy(sourceEdit_);
    sourceLabel_->hide();
    destinationLabel_->setBuddy(destinationEdit_);
    destinationLabel_->hide();
    auto* nat = new QGridLayout(natGroup_);
    nat->addWidget(natTick_, 0, 0, 1, 4);
    nat->addWidget(sourceLabel_, 1, 0);
    nat->addWidget(sourceType_, 1, 1);
    nat->addWidget(sourceEdit_, 1, 2);
    nat->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 1, 3);
    nat->addWidget(destinationLabel_, 2, 0);
    nat->addWidget(destinationType_, 2, 1);
    nat->addWidget(destinationEdit_, 2, 2);
    nat->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 2, 3);

    addWidget(vipGroup_, 1, 0);
    if (kind_ != kFirewallKind) addWidget(natGroup_, 2, 0);
    addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);

    connect(vipStatic_, &QRadioButton::toggled, this, &AdvancedPolicySettingLayout::VipTypeChanged);
    // The choices report their entry's text, as currentIndexChanged(QString)
    // did.
    connect(destinationType_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { tunnelDestinationTypeChanged(destinationType_->itemText(index)); });
    connect(sourceType_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this](int index) { tunnelSourceTypeChanged(sourceType_->itemText(index)); });
}

AdvancedPolicySettingLayout::~AdvancedPolicySettingLayout() {
    delete vipEdit_;
    delete sourceEdit_;
    delete destinationEdit_;
    // A firewall page never places the NAT group, so no widget owns it.
    if (natGroup_->parent() == nullptr) delete natGroup_;
}

void AdvancedPolicySettingLayout::setAdvancedValues(std::uint8_t allowNat, std::uint16_t virtualIpType,
                                                    QString virtualIp, std::uint16_t sourceType, QString source,
                                                    std::uint16_t destinationType, QString destination) {
    natTick_->setChecked(allowNat == 1);

    switch (virtualIpType) {
        case kVipDisabled:
            vipDisable_->setChecked(true);
            break;
        case kVipDynamic:
            vipDynamic_->setChecked(true);
            break;
        case kVipStatic:
            vipStatic_->setChecked(true);  // shows the edit with "0.0.0.0"; the address follows
            break;
        default:
            break;
    }

    sourceType_->setCurrentIndex(sourceType);
    destinationType_->setCurrentIndex(destinationType);

    vipEdit_->setText(dottedFromDecimal(virtualIp));
    sourceEdit_->setText(dottedFromDecimal(source));
    destinationEdit_->setText(dottedFromDecimal(destination));
}

bool AdvancedPolicySettingLayout::isNatAllowed() const {
    return natTick_->isChecked();
}

int AdvancedPolicySettingLayout::getVirtualIpType() const {
    if (vipDisable_->isChecked()) return kVipDisabled;
    if (vipDynamic_->isChecked()) return kVipDynamic;
    if (vipStatic_->isChecked()) return kVipStatic;
    return kVipDisabled;
}

QString AdvancedPolicySettingLayout::getVirtualIpText() const {
    return vipEdit_->text();
}

int AdvancedPolicySettingLayout::getSourceType() const {
    return sourceType_->currentIndex();
}

int AdvancedPolicySettingLayout::getDestinationType() const {
    return destinationType_->currentIndex();
}

QString AdvancedPolicySettingLayout::getSourceText() const {
    return sourceEdit_->text();
}

QString AdvancedPolicySettingLayout::getDestinationText() const {
    return destinationEdit_->text();
}

void AdvancedPolicySettingLayout::VipTypeChanged() {
    if (vipStatic_->isChecked()) {
        vipEdit_->show();
        vipEdit_->setText(QStringLiteral("0.0.0.0"));
    } else {
        vipEdit_->hide();
    }
}

void AdvancedPolicySettingLayout::tunnelDestinationTypeChanged(QString destinationType) {
    if (destinationType.toUpper() == QLatin1String("SPECIFIC"))
        destinationEdit_->setFocus();
    else
        destinationEdit_->hide();
}

void AdvancedPolicySettingLayout::tunnelSourceTypeChanged(QString sourceType) {
    if (sourceType.toUpper() == QLatin1String("SPECIFIC"))
        sourceEdit_->setFocus();
    else
        sourceEdit_->hide();
}

}  // namespace corvan::policy_editor
