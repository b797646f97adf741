#include "client/policy_editor/gallery/editor_screens.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdlib>

#include "client/policy_editor/editors/firewall_policy_editor.h"
#include "client/policy_editor/editors/tunnel_policy_editor.h"
#include "client/policy_editor/gallery/policy_editors_screens.h"
#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_service_row.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pictures/editor_pictures.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"
#include "client/policy_editor/popup/popup_window.h"
#include "client/ui/seams/file_chooser.h"
#include "client/ui/seams/notifier.h"
#include "crypto/crlib.h"
#include "policy/policy_public_struct.h"
#include "policy/tests/memory_token_login.h"

namespace corvan::policy_editor::gallery {

namespace {

std::uint32_t algorithmId(const char* name) {
    crypto::CryptoHandle* probe = nullptr;
    if (crypto::crlib_create_handle(&probe, "md5") == crypto::CRLIB_NOT_INITIALISED) crypto::crlib_init();
    crypto::crlib_remove_handle(probe);
    std::int32_t id = 0;
    crypto::crlib_algorithm_id(name, &id);
    return static_cast<std::uint32_t>(id);
}

// The stored policies the editors open: a host-to-host and a
// subnet-to-subnet tunnel and a firewall policy of the user list.
std::vector<policy::PolicyPublicStruct> editedRecords() {
    policy::PolicyPublicStruct host;
    host.ID = 1;
    host.UserServerType = 1;
    host.PolicyType = policy::kPolicyHostToHost;
    host.ApplyTime = 2;
    host.Enablity = 1;
    host.Compression = 1;
    host.PolicyOrder = 1;
    policy::setText(host.Name, "web");
    host.sourceTunnelType = policy::kEndUser;
    policy::setText(host.sourceTunnelValue, "Me");
    host.DestinationTunnelType = policy::kEndHost;
    policy::setText(host.DestinationTunnelValue, "3232235876");  // 192.168.1.100
    host.DirectionType = 7;
    host.ProtocolType = 6;
    policy::setText(host.DestinationPrt, "443");
    host.TunnelID = 950;
    host.integrityAlgorithm = algorithmId("md5");
    host.EncryptionAlgorithm = algorithmId("aes");
    policy::setText(host.integrityKey, "3f9a5c0e71b2d4869a0c1e2f3b4d5a6c");
    policy::setText(host.EncryptionKey, "8d1e4f7a2b5c9e0d3a6f1b4c7e2d5a8f");
    host.VirtualIPType = 2;
    host.VirtualIPValue = 0x0708090A;  // 10.9.8.7 in network byte order

    policy::PolicyPublicStruct subnet = host;
    subnet.ID = 2;
    subnet.PolicyType = policy::kPolicySubnetToSubnet;
    subnet.PolicyOrder = 2;
    policy::setText(subnet.Name, "branch");
    subnet.sourceTunnelType = policy::kEndSubnet;
    policy::setText(subnet.sourceTunnelValue, "2886729728/16");  // 172.16.0.0/16
    subnet.DestinationTunnelType = policy::kEndSubnet;
    policy::setText(subnet.DestinationTunnelValue, "167837696/16");  // 10.1.0.0/16
    subnet.DirectionType = 4;
    subnet.TunnelID = 952;
    subnet.detSourceTunnelType = 1;
    subnet.detSourceTunnelValue = 0x0101A8C0;  // 192.168.1.1 in network byte order
    subnet.detDestinationTunnelType = 1;
    subnet.detDestinationTunnelValue = 0x0100000A;  // 10.0.0.1
    subnet.VirtualIPType = 0;
    subnet.VirtualIPValue = 0;
    subnet.AllowNat = 1;

    policy::PolicyPublicStruct wall;
    wall.ID = 3;
    wall.UserServerType = 1;
    wall.PolicyType = policy::kPolicyFirewall;
    wall.ApplyTime = 1;
    wall.Enablity = 1;
    wall.PolicyOrder = 3;
    policy::setText(wall.Name, "no-ssh");
    wall.sourceTunnelType = policy::kEndHost;
    policy::setText(wall.sourceTunnelValue, "167772165");  // 10.0.0.5
    wall.DestinationTunnelType = policy::kEndSubnet;
    policy::setText(wall.DestinationTunnelValue, "3232235776/24");  // 192.168.1.0/24
    wall.DirectionType = 2;
    wall.ProtocolType = 6;
    policy::setText(wall.DestinationPrt, "22");
    // A tunnel without encryption: id 0 and no encryption key.
    policy::PolicyPublicStruct plain = host;
    plain.ID = 4;
    plain.PolicyOrder = 4;
    policy::setText(plain.Name, "plain");
    plain.TunnelID = 954;
    plain.EncryptionAlgorithm = 0;
    policy::setText(plain.EncryptionKey, "");
    return {host, subnet, wall, plain};
}

// The modern-policies dialog, opened on an in-memory token and holding the
// edited policies, which the editor's destruction takes along.
DlgModernPolicy* owner() {
    ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
    auto* login = new policy::testutil::MemoryTokenLogin(token::kKindTovi3);
    auto* dlg = new DlgModernPolicy();
    QObject::connect(dlg, &QObject::destroyed, [login] { delete login; });
    dlg->showModernPolicyDialog(login, 1);
    dlg->hide();
    dlg->policyManager()->setUserPolicies(editedRecords());
    return dlg;
}

template <typename Editor>
QWidget* released(Editor* editor, DlgModernPolicy* dlg) {
    // The gallery deletes the editor; the owner goes with it (a window of
    // its own first, so that the owner does not delete it a second time).
    editor->setParent(nullptr, editor->windowFlags());
    QObject::connect(editor, &QObject::destroyed, [dlg] { delete dlg; });
    return editor;
}

QWidget* tunnelEditor(int id, const char* name, std::uint16_t type, int tab, bool keysShown = false) {
    DlgModernPolicy* dlg = owner();
    auto* editor = new DlgEditModernPolicy(dlg, id, QString::fromLatin1(name), type);
    editor->tabWidget()->setCurrentIndex(tab);
    if (keysShown) editor->profileLayout()->customizeKeysButton()->click();
    return released(editor, dlg);
}

QWidget* firewallEditor(int tab, bool popupOpen) {
    DlgModernPolicy* dlg = owner();
    auto* editor = new EditmodernFirewallPolicy(3, QStringLiteral("no-ssh"), dlg);
    editor->tabWidget()->setCurrentIndex(tab);
    if (popupOpen) {
        // Opened once the window is shown and laid out.
        SelectionFirewallLayout* chooser = editor->serviceLayout()->serviceRow()->sourceChooser();
        QTimer::singleShot(0, chooser, &SelectionFirewallLayout::qmlFirewallInitilize);
    }
    return released(editor, dlg);
}

}  // namespace

std::vector<ui::gallery::Entry> policyEditorEntries() {
    using Tunnel = DlgEditModernPolicy;
    using Firewall = EditmodernFirewallPolicy;
    return {
        {QStringLiteral("tunnel-policy-editor-general"),
         [] { return tunnelEditor(1, "web", policy::kPolicyHostToHost, Tunnel::kGeneralTab); }},
        {QStringLiteral("tunnel-policy-editor-ends"),
         [] { return tunnelEditor(1, "web", policy::kPolicyHostToHost, Tunnel::kEndsTab); }},
        {QStringLiteral("tunnel-policy-editor-ends-subnet"),
         [] { return tunnelEditor(2, "branch", policy::kPolicySubnetToSubnet, Tunnel::kEndsTab); }},
        {QStringLiteral("tunnel-policy-editor-service"),
         [] { return tunnelEditor(1, "web", policy::kPolicyHostToHost, Tunnel::kServiceTab); }},
        {QStringLiteral("tunnel-policy-editor-profile"),
         [] { return tunnelEditor(1, "web", policy::kPolicyHostToHost, Tunnel::kProfileTab); }},
        {QStringLiteral("tunnel-policy-editor-profile-keys"),
         [] { return tunnelEditor(1, "web", policy::kPolicyHostToHost, Tunnel::kProfileTab, true); }},
        {QStringLiteral("tunnel-policy-editor-profile-no-encryption"),
         [] { return tunnelEditor(4, "plain", policy::kPolicyHostToHost, Tunnel::kProfileTab, true); }},
        {QStringLiteral("tunnel-policy-editor-duration"),
         [] { return tunnelEditor(1, "web", policy::kPolicyHostToHost, Tunnel::kDurationTab); }},
        {QStringLiteral("tunnel-policy-editor-advanced"),
         [] { return tunnelEditor(1, "web", policy::kPolicyHostToHost, Tunnel::kAdvancedTab); }},
        {QStringLiteral("tunnel-policy-editor-advanced-subnet"),
         [] { return tunnelEditor(2, "branch", policy::kPolicySubnetToSubnet, Tunnel::kAdvancedTab); }},
        {QStringLiteral("firewall-policy-editor-general"), [] { return firewallEditor(Firewall::kGeneralTab, false); }},
        {QStringLiteral("firewall-policy-editor-service"), [] { return firewallEditor(Firewall::kServiceTab, false); }},
        {QStringLiteral("firewall-policy-editor-service-popup"),
         [] { return firewallEditor(Firewall::kServiceTab, true); }},
        {QStringLiteral("firewall-policy-editor-duration"),
         [] { return firewallEditor(Firewall::kDurationTab, false); }},
    };
}

}  // namespace corvan::policy_editor::gallery

// --- The editor's other screens ----------------------------------------------

namespace corvan::policy_editor::gallery {

namespace {

struct StripEntry {
    const char* id;
    const char* picture;
    const char* toolTip;
};

// A dialog with the question-mark button and the strip opened above it, as
// the end and direction choosers show it.
QWidget* strip(const QString& title, const std::vector<StripEntry>& items) {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowSystemMenuHint);
    dialog->setWindowTitle(title);
    dialog->setFixedSize(520, 240);
    dialog->setStyleSheet(QStringLiteral("QDialog { background: white; }"));
    auto* button = new QPushButton(dialog);
    button->setFlat(true);
    button->setIcon(QIcon(imagePath(QStringLiteral("/question.png"))));
    button->setIconSize(QSize(128, 128));
    button->setGeometry(20, 100, 128, 128);
    auto* popup = new PopUpWindow(dialog);
    for (const StripEntry& item : items)
        popup->addItem(QString::fromLatin1(item.id), imagePath(QString::fromLatin1(item.picture)),
                       QString::fromUtf8(item.toolTip));
    popup->setGeometry(button->geometry().center().x() + 20, button->y() - 80, 30, 30);
    popup->showPopup();
    return dialog;
}

QWidget* endStrip() {
    return strip(QStringLiteral("Source"), {{"0", "/user.png", "User"},
                                            {"2", "/SinglePC.png", "Host"},
                                            {"3", "/SubNet.png", "Network"},
                                            {"4", "/AnyNetwork.png", "Any"}});
}

QWidget* firewallDirectionStrip() {
    return strip(QStringLiteral("Direction"), {{"2", "/ArrowRedLeft.png", "Inbound & Deny Firewall"},
                                               {"5", "/ArrowRedTwo.png", "Inbound and Outbound & Deny Firewall"},
                                               {"8", "/ArrowRedRight.png", "Outbound & Deny Firewall"},
                                               {"1", "/ArrowGreenLeft.png", "Inbound & Access Firewall"},
                                               {"4", "/ArrowGreentwo.png", "Inbound and Outbound & Access Firewall"},
                                               {"7", "/ArrowGreenRight.png", "Outbound & Access Firewall"}});
}

QWidget* tunnelDirectionStrip() {
    return strip(QStringLiteral("Direction"), {{"1", "/ArrowGreenLeft.png", ""},
                                               {"4", "/ArrowGreentwo.png", ""},
                                               {"7", "/ArrowGreenRight.png", ""}});
}

// A policy picture in a label, as a firewall page or a list tooltip shows it.
QWidget* schema(int large, uint16_t policyType) {
    const PolicySchemaCreator creator(large);
    QString html;
    if (policyType == PolicySchemaCreator::kSubnetTunnel)
        html = creator.createSchema(3, QStringLiteral("10.1.0.0/16"), 3, QStringLiteral("10.2.0.0/16"), 4,
                                    QStringLiteral("ANY"), policyType, QStringLiteral("192.0.2.1"),
                                    QStringLiteral("198.51.100.7"));
    else
        html = creator.createSchema(0, QStringLiteral("UseRs:AnY"), 2, QStringLiteral("10.0.0.5"), 8,
                                    QStringLiteral("HTTPS"), policyType, QString(), QString());
    auto* frame = new QWidget();
    frame->setAutoFillBackground(true);
    frame->setStyleSheet(QStringLiteral("background: #ffffdc;"));
    auto* column = new QVBoxLayout(frame);
    auto* label = new QLabel(html, frame);
    label->setTextFormat(Qt::RichText);
    column->addWidget(label);
    return frame;
}

}  // namespace

std::vector<ui::gallery::Entry> entries() {
    return {
        {QStringLiteral("editor-popup-ends"), endStrip},
        {QStringLiteral("editor-popup-firewall-directions"), firewallDirectionStrip},
        {QStringLiteral("editor-popup-tunnel-directions"), tunnelDirectionStrip},
        {QStringLiteral("editor-schema-small-three"), [] { return schema(0, 3); }},
        {QStringLiteral("editor-schema-small-five"), [] { return schema(0, 2); }},
        {QStringLiteral("editor-schema-large-three"), [] { return schema(1, 3); }},
        {QStringLiteral("editor-schema-large-five"), [] { return schema(1, 2); }},
    };
}

}  // namespace corvan::policy_editor::gallery

// ---- The policy list's actions: its context menu and import question ----

namespace corvan::policy_editor::gallery {

namespace {

policy::PolicyPublicStruct listRecord(std::uint32_t id, std::uint16_t list, std::uint16_t applyTime,
                                      const char* name, std::uint16_t type, const char* port) {
    policy::PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = list;
    r.PolicyType = type;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    policy::setText(r.Name, name);
    r.sourceTunnelType = policy::kEndUser;
    policy::setText(r.sourceTunnelValue, "Me");
    r.DestinationTunnelType = policy::kEndHost;
    policy::setText(r.DestinationTunnelValue, "3232235876");
    r.DirectionType = type == policy::kPolicyFirewall ? 7 : 4;
    r.ProtocolType = 6;
    policy::setText(r.DestinationPrt, port);
    r.TunnelID = type == policy::kPolicyFirewall ? 0 : 950 + 2 * id;
    return r;
}

// The modern-policies dialog on an in-memory token with a server row and
// three user rows.
DlgModernPolicy* listDialog() {
    ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
    auto* login = new policy::testutil::MemoryTokenLogin(token::kKindTovi3);
    auto* dlg = new DlgModernPolicy();
    QObject::connect(dlg, &QObject::destroyed, [login] { delete login; });
    dlg->showModernPolicyDialog(login, 1);
    policy::ModulePolicyManager* manager = dlg->policyManager();
    manager->addServerPolicy(listRecord(1, 0, 2, "HQ mail", policy::kPolicyHostToHost, "443"));
    manager->setUserPolicies({listRecord(11, 1, 2, "My RDP", policy::kPolicyHostToHost, "3389"),
                              listRecord(12, 1, 2, "Web", policy::kPolicyFirewall, "80"),
                              listRecord(13, 1, 1, "SSH", policy::kPolicyFirewall, "22")});
    dlg->policyList()->FillModernPoliciesTab();
    return dlg;
}

// A right click at `at` in the tree's viewport, then the tree's actions menu
// drawn inside the dialog where it opens (a menu is a window of its own,
// which a grab would miss).
QWidget* contextMenu(bool onRow) {
    DlgModernPolicy* dlg = listDialog();
    QTreeWidget* tree = dlg->policyList()->tree();
    QWidget* viewport = tree->viewport();
    const QPoint at = onRow ? tree->visualItemRect(tree->topLevelItem(0)->child(1)).center() - QPoint(60, 0)
                            : QPoint(40, viewport->height() - 30);
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent click(type, at, viewport->mapToGlobal(at), Qt::RightButton,
                          type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &click);
    }
    auto* menu = new QMenu(dlg);
    menu->setWindowFlags(Qt::Widget);
    menu->addActions(tree->actions());
    menu->adjustSize();
    menu->move(viewport->mapTo(dlg, at));
    menu->show();
    menu->raise();
    return dlg;
}

// Answers every file dialog with one path.
class FixedChooser : public ui::FileChooser {
public:
    QString openFileName(QWidget*, const QString&, const QString&, const QString&) override {
        return QStringLiteral("/home/user/policies.opx");
    }
    QString saveFileName(QWidget*, const QString&, const QString&, const QString&) override { return QString(); }
    QString existingDirectory(QWidget*, const QString&, const QString&) override { return QString(); }
};

// Keeps the first message asked and answers No.
class FirstMessage : public ui::Notifier {
public:
    QMessageBox::StandardButton ask(QWidget*, const ui::Message& message) override {
        if (!asked) {
            first = message;
            asked = true;
        }
        return QMessageBox::No;
    }
    ui::Message first;
    bool asked = false;
};

// The question the Import button asks, as the message-box notifier shows it.
QWidget* importQuestion() {
    DlgModernPolicy* dlg = listDialog();
    FixedChooser chooser;
    FirstMessage messages;
    ui::FileChooser* previousChooser = ui::setFileChooser(&chooser);
    ui::Notifier* previousNotifier = ui::setNotifier(&messages);
    dlg->policyList()->ImportFromFileSlot();
    ui::setNotifier(previousNotifier);
    ui::setFileChooser(previousChooser);
    delete dlg;
    auto* box = new QMessageBox(QMessageBox::Question, messages.first.title, messages.first.text,
                                messages.first.buttons);
    return box;
}

}  // namespace

std::vector<ui::gallery::Entry> listActionEntries() {
    return {
        {QStringLiteral("modern-policies-menu-row"), [] { return contextMenu(true); }},
        {QStringLiteral("modern-policies-menu-empty"), [] { return contextMenu(false); }},
        {QStringLiteral("modern-policies-import-question"), importQuestion},
    };
}

}  // namespace corvan::policy_editor::gallery
