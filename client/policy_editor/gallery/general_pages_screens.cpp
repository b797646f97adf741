#include "client/policy_editor/gallery/general_pages_screens.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QIcon>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWizard>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/advanced_policy_setting_layout.h"
#include "client/policy_editor/pages/policy_compression_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/policy_type_selection_layout.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/pictures/editor_pictures.h"

namespace corvan::policy_editor::gallery {

namespace {

const QString kApplyTimeTitle = QStringLiteral("When do you want this policy to apply?");
const QString kApplyTimeSubTitle = QStringLiteral(
    "Each policy may apply in different situations. Policies which reside in higher priority situations will "
    "override other policies.");

// The page in the wizard's window; a page that is not the last one has an
// empty page after it, so the wizard offers Next as it does there.
QWidget* inWizard(QLayout* layout, const QString& title, const QString& subTitle, bool last) {
    auto* wizard = new QWizard(nullptr, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint);
    wizard->setWindowTitle(QStringLiteral("Define a New Policy"));
    wizard->setWindowIcon(QIcon(imagePath(QStringLiteral("/ModernPolicies.png"))));
    wizard->setOption(QWizard::HaveHelpButton, false);
    wizard->setOption(QWizard::IndependentPages, true);
    wizard->setOption(QWizard::ExtendedWatermarkPixmap, true);
    wizard->setFixedSize(590, 540);
    wizard->addPage(new PolicyPageCreator(layout, title, subTitle));
    if (!last) wizard->addPage(new QWizardPage());
    return wizard;
}

// The page as a tab of a policy editor; the frame has no title there.
QWidget* inEditor(QLayout* layout, const QString& tab, const QString& policyName) {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint);
    dialog->setWindowTitle(QStringLiteral("Edit Modern Policy:[%1]").arg(policyName));
    dialog->setWindowIcon(QIcon(imagePath(QStringLiteral("/ModernPolicies.png"))));
    dialog->setFixedSize(590, 500);
    auto* column = new QVBoxLayout(dialog);
    auto* tabs = new QTabWidget(dialog);
    tabs->addTab(new PolicyPageCreator(layout, QString(), QString()), tab);
    column->addWidget(tabs);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, Qt::Horizontal, dialog);
    column->addWidget(buttons);
    return dialog;
}

QWidget* typePage(int choice) {
    auto* layout = new PolicyTypeSelectionLayout();
    QWidget* wizard = inWizard(layout, QStringLiteral("Which type of policy do you want to define?"), QString(), false);
    // As a user's click: the button's clicked() changes the picture.
    if (choice == 1) layout->subnetToSubnetButton()->click();
    if (choice == 2) layout->firewallButton()->click();
    return wizard;
}

QWidget* compressionPage() {
    return inWizard(new PolicyCompressionLayout(),
                    QStringLiteral("Do you want to compress the traffic on this channel?"),
                    QStringLiteral("You can reduce your network load by compressing the crossing traffic."), false);
}

QWidget* descriptionWizard(bool filled) {
    auto* layout = new PolicyDescriptionLayout(1, false);
    if (filled) {
        layout->nameEdit()->setText(QStringLiteral("web-1"));
        layout->descriptionEdit()->setPlainText(QStringLiteral("Tunnel from this desktop to the web servers."));
    }
    return inWizard(layout, QStringLiteral("Define a name"),
                    QStringLiteral("All policies must have a name. Also, it is recommended to describe the scenario "
                                   "for which this policy has written."),
                    true);
}

QWidget* descriptionTunnelEditor() {
    auto* layout = new PolicyDescriptionLayout(1, true);
    layout->loadTunnelPolicy(QStringLiteral("web-1"), QString(), 0, 1);
    return inEditor(layout, QStringLiteral("General"), QStringLiteral("web-1"));
}

QWidget* descriptionFirewallEditor() {
    auto* layout = new PolicyDescriptionLayout(3, true);
    layout->loadFirewallPolicy(QStringLiteral("fw/2"), 1);
    return inEditor(layout, QStringLiteral("General"), QStringLiteral("fw/2"));
}

QWidget* applyTimeWizard(int kind) {
    return inWizard(new TunnelApplyTimeLayout(kind), kApplyTimeTitle, kApplyTimeSubTitle, false);
}

QWidget* applyTimeEditor(std::uint16_t applyTime) {
    auto* layout = new TunnelApplyTimeLayout(1);
    layout->setApplyTime(applyTime);
    return inEditor(layout, QStringLiteral("Duration"), QStringLiteral("web-1"));
}

QWidget* advancedPage(std::uint16_t kind, bool loaded) {
    auto* layout = new AdvancedPolicySettingLayout(kind);
    // 16777226 is 0x0100000A: the low byte 10 is the first octet.
    if (loaded)
        layout->setAdvancedValues(1, 2, QStringLiteral("16777226"), 0, QStringLiteral("0"), 0, QStringLiteral("0"));
    return inEditor(layout, QStringLiteral("Advanced"), QStringLiteral("web-1"));
}

}  // namespace

std::vector<ui::gallery::Entry> generalPageEntries() {
    return {
        {QStringLiteral("policy-type-page-fresh"), [] { return typePage(0); }},
        {QStringLiteral("policy-type-page-subnet"), [] { return typePage(1); }},
        {QStringLiteral("policy-type-page-firewall"), [] { return typePage(2); }},
        {QStringLiteral("compression-page-fresh"), compressionPage},
        {QStringLiteral("description-page-wizard-fresh"), [] { return descriptionWizard(false); }},
        {QStringLiteral("description-page-wizard-filled"), [] { return descriptionWizard(true); }},
        {QStringLiteral("description-page-tunnel-editor"), descriptionTunnelEditor},
        {QStringLiteral("description-page-firewall-editor"), descriptionFirewallEditor},
        {QStringLiteral("apply-time-page-fresh"), [] { return applyTimeWizard(1); }},
        {QStringLiteral("apply-time-page-firewall-fresh"), [] { return applyTimeWizard(3); }},
        {QStringLiteral("apply-time-page-editor-attached"), [] { return applyTimeEditor(1); }},
        {QStringLiteral("advanced-page-fresh"), [] { return advancedPage(1, false); }},
        {QStringLiteral("advanced-page-static-address"), [] { return advancedPage(1, true); }},
        {QStringLiteral("advanced-page-firewall-kind"), [] { return advancedPage(3, false); }},
    };
}

}  // namespace corvan::policy_editor::gallery
