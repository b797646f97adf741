#include "client/policy_editor/editors/firewall_policy_editor.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QIcon>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cstring>

#include "client/policy_editor/editors/tunnel_policy_editor.h"
#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/wizard/policy_assembler.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/common_tools.h"
#include "client/ui/widgets/fit.h"
#include "policy/policy_text.h"

namespace corvan::policy_editor {

EditmodernFirewallPolicy::EditmodernFirewallPolicy(int policyId, const QString& policyName,
                                                   DlgModernPolicy* parent)
    : QDialog(parent), policyId_(policyId), policyName_(policyName), owner_(parent) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowIcon(QIcon(QString::fromLatin1(kEditorIcon)));
    setWindowTitle(QStringLiteral("Edit Modern Policy [%1]").arg(policyName_));
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint);
    setModal(true);
    ui::CommonTools::centerWidget(this, 570, 500);

    tabWidget_ = new QTabWidget(this);
    buttonBox_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, this);
    buttonBox_->button(QDialogButtonBox::Ok)->setDefault(true);
    mainLayout_ = new QVBoxLayout(this);
    mainLayout_->addWidget(tabWidget_);
    mainLayout_->addWidget(buttonBox_);
    installEventFilter(this);

    description_ = new PolicyDescriptionLayout(3, true);
    addTab(description_, QStringLiteral("General"));
    service_ = new ServiceTypeLayout(ServiceTypeLayout::kFirewallPage, 1, this);
    addTab(service_, QStringLiteral("Service"));
    applyTime_ = new TunnelApplyTimeLayout(1);
    addTab(applyTime_, QStringLiteral("Duration"));

    connect(buttonBox_, &QDialogButtonBox::accepted, this, &EditmodernFirewallPolicy::saveEditedPolicyToDB);
    connect(buttonBox_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(tabWidget_, &QTabWidget::currentChanged, service_, &ServiceTypeLayout::closeOpenedPopups);
    connect(frames_[kServiceTab], &PolicyPageCreator::closeOpenPopupsSig, service_,
            &ServiceTypeLayout::closeOpenedPopups);
    connect(this, &EditmodernFirewallPolicy::closeOpenPopupsSig, service_, &ServiceTypeLayout::closeOpenedPopups);
    connect(this, &EditmodernFirewallPolicy::showMessage, this, &EditmodernFirewallPolicy::showMessageBox);

    loaded_ = loadPolicy();
    // 570 x 500 at the least; larger where a tab's content needs it.
    ui::fit::growToFit(this, QSize(570, 500), true);
    // A half-filled editor would store the defaults of the tabs not filled.
    buttonBox_->button(QDialogButtonBox::Ok)->setEnabled(loaded_);
}

EditmodernFirewallPolicy::~EditmodernFirewallPolicy() {
    service_->closeOpenedPopups();
}

void EditmodernFirewallPolicy::addTab(QLayout* layout, const QString& title) {
    auto* frame = new PolicyPageCreator(layout, QString(), QString());
    frames_[tabWidget_->count()] = frame;
    tabWidget_->addTab(frame, title);
}

bool EditmodernFirewallPolicy::loadPolicy() {
    policy::ModulePolicyManager* manager = owner_ != nullptr ? owner_->policyManager() : nullptr;
    policy::PolicyPublicStruct record;
    policy::PolicyAdvancedStruct advanced;
    const auto id = static_cast<std::uint32_t>(policyId_);
    if (manager == nullptr || !manager->getPolicy(id, &record) || !manager->getPolicyAdvanced(id, &advanced)) {
        emit showMessage(QStringLiteral("Error"), QString::fromLatin1(kFirewallLoadFailedText));
        return false;
    }
    description_->loadFirewallPolicy(QString::fromStdString(policy::charsToQString(record.Name)), record.Enablity);

    policy::PolicySrvStruct service{};
    if (!manager->getPolicyService(id, &service)) {
        emit showMessage(QStringLiteral("Error"), QString::fromLatin1(kServiceLoadFailedText));
        return false;
    }
    const policy::PolicyWizardCommon common;
    auto display = [&common](std::uint16_t kind, const char* text, int width) {
        return QString::fromStdString(common.endPointDisplayText(policy::charsToQString(text, width), kind));
    };
    service_->setService(service, record.sourceTunnelType,
                         display(record.sourceTunnelType, record.sourceTunnelValue, sizeof record.sourceTunnelValue),
                         record.DestinationTunnelType,
                         display(record.DestinationTunnelType, record.DestinationTunnelValue,
                                 sizeof record.DestinationTunnelValue),
                         record.DirectionType);
    applyTime_->setApplyTime(record.ApplyTime);
    return true;
}

void EditmodernFirewallPolicy::saveEditedPolicyToDB() {
    if (!loaded_) return;
    if (!service_->checkFirewallService()) {
        tabWidget_->setCurrentIndex(kServiceTab);
        return;
    }
    if (!description_->checkName()) {
        tabWidget_->setCurrentIndex(kGeneralTab);
        return;
    }

    PolicyPages pages;
    pages.firewallService = service_;
    pages.firewallApplyTime = applyTime_;
    pages.description = description_;
    assembler_.reset();
    assembler_ = std::make_unique<PolicyAssembler>(pages, owner_);
    assembler_->setEditedPolicyType(policy::kPolicyFirewall);
    assembler_->setEditedId(static_cast<std::uint32_t>(policyId_));

    char errorText[PolicyAssembler::kErrorTextSize];
    std::memset(errorText, 0, sizeof errorText);
    if (assembler_->savePolicy(kAssembleFirewall, true, errorText)) {
        emit policiesChanged();
        emit newpolicyAdded();
        accept();
        return;
    }
    ui::Message message;
    message.kind = ui::MessageKind::Critical;
    message.title = QStringLiteral("Error");
    message.text = QStringLiteral("%1").arg(QString::fromUtf8(errorText));
    ui::notifier().ask(this, message);
}

void EditmodernFirewallPolicy::showMessageBox(QString messageTitle, QString messageText) {
    ui::Message message;
    message.kind = ui::MessageKind::Critical;
    message.title = messageTitle;
    message.text = messageText;
    message.windowIcon = QString::fromLatin1(kEditorIcon);
    ui::notifier().ask(nullptr, message);
}

bool EditmodernFirewallPolicy::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && event->type() == QEvent::MouseButtonPress) emit closeOpenPopupsSig();
    return QDialog::eventFilter(watched, event);
}

}  // namespace corvan::policy_editor
