#include "client/policy_editor/gallery/service_screens.h"

#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWizard>
#include <functional>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/new_service_dialog.h"
#include "client/policy_editor/pages/service_page.h"

namespace corvan::policy_editor::gallery {

namespace {

using Chooser = SelectionFirewallLayout;

void select(ServiceTypeLayout* page, const QString& name) {
    const auto items = page->serviceList()->findItems(name, Qt::MatchExactly);
    if (!items.isEmpty()) page->serviceList()->setCurrentItem(items.first());
}

// A wizard showing the page alone.
QWidget* inWizard(int pageKind, const std::function<void(ServiceTypeLayout*)>& fill) {
    auto* wizard = new QWizard();
    wizard->setWindowTitle(QStringLiteral("Policy Wizard"));
    wizard->resize(640, 560);
    auto* page = new ServiceTypeLayout(pageKind, 0, nullptr);
    wizard->addPage(new PolicyPageCreator(page, page->getTitle(), QString()));
    fill(page);
    return wizard;
}

QWidget* tunnelPage() {
    return inWizard(1, [](ServiceTypeLayout* page) {
        policy::PolicySrvStruct added;
        added.set(2, u"TCP:8080", "TCP", "1024-2000", "8080", 0);
        page->showSavedServices(added);
    });
}

QWidget* firewallWizardPage() {
    return inWizard(3, [](ServiceTypeLayout* page) {
        select(page, QStringLiteral("HTTPS"));
        page->setFirewallEnds(Chooser::kHostEnd, QStringLiteral("192.168.0.230"), Chooser::kNetworkEnd,
                              QStringLiteral("10.1.0.0/16"), 3, QString());
    });
}

// The firewall editor's "Service" tab, the choosers' parent the editor,
// showing a stored service; `picked`, when given, then chosen by the user.
QWidget* firewallEditorTab(const policy::PolicySrvStruct& stored, const QString& picked) {
    auto* editor = new QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint);
    editor->setWindowTitle(QStringLiteral("Firewall Policy"));
    editor->resize(640, 600);
    auto* tabs = new QTabWidget(editor);
    auto* page = new ServiceTypeLayout(3, 1, editor);
    tabs->addTab(new PolicyPageCreator(page, page->getTitle(), QString()), QStringLiteral("Service"));
    auto* column = new QVBoxLayout(editor);
    column->addWidget(tabs);
    page->setService(stored, Chooser::kHostEnd, QStringLiteral("192.168.0.230"), Chooser::kAnyEnd, QString(),
                     1);
    if (!picked.isEmpty()) select(page, picked);
    return editor;
}

policy::PolicySrvStruct storedService(std::int32_t id, const char16_t* name, const char* port) {
    policy::PolicySrvStruct stored;
    stored.set(id, name, "TCP", "0", port, 0);
    return stored;
}

QWidget* newServiceDialog(const QString& protocol, const QString& destination, const QString& source) {
    auto* dialog = new DlgAddNewService();
    dialog->protocolCombo()->setCurrentText(protocol);
    if (dialog->destinationPortEdit()->isEnabled()) {
        dialog->destinationPortEdit()->setText(destination);
        dialog->sourcePortEdit()->setText(source);
    }
    return dialog;
}

}  // namespace

std::vector<ui::gallery::Entry> serviceEntries() {
    return {
        {QStringLiteral("service-page-tunnel"), tunnelPage},
        {QStringLiteral("service-page-firewall-wizard"), firewallWizardPage},
        {QStringLiteral("service-page-firewall-editor"),
         [] { return firewallEditorTab(storedService(40, u"TCP:22", "22"), QString()); }},
        // Policy 13's own service beside the built-in of the same id, the
        // built-in picked: the arrow's hint names the built-in.
        {QStringLiteral("service-page-firewall-editor-builtin-same-id"),
         [] { return firewallEditorTab(storedService(13, u"TCP:8080", "8080"), QStringLiteral("HTTPS")); }},
        {QStringLiteral("new-service-dialog-tcp"),
         [] {
             return newServiceDialog(QStringLiteral("TCP"), QStringLiteral("8080"),
                                     QStringLiteral("1024-2000"));
         }},
        {QStringLiteral("new-service-dialog-esp"),
         [] { return newServiceDialog(QStringLiteral("ESP"), QString(), QString()); }},
    };
}

}  // namespace corvan::policy_editor::gallery
