// The tunnel and firewall policy editors over the modern-policies dialog on
// an in-memory token: what a stored record shows in the tabs, what OK
// stores or refuses, Cancel, and the pop-ups a tab change or a press on the
// dialog closes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabWidget>
#include <QTest>
#include <QWizardPage>
#include <functional>
#include <string>
#include <vector>

#include "client/policy_editor/editors/firewall_policy_editor.h"
#include "client/policy_editor/editors/policy_editors.h"
#include "client/policy_editor/editors/tunnel_policy_editor.h"
#include "client/policy_editor/pages/advanced_policy_setting_layout.h"
#include "client/policy_editor/pages/firewall_end_chooser.h"
#include "client/policy_editor/pages/firewall_service_row.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/tests/general_page_host.h"
#include "client/policy_editor/tests/modern_fixture.h"
#include "client/policy_editor/tests/security_profile_support.h"
#include "client/policy_editor/tests/wizard_runs.h"
#include "client/policy_editor/wizard/policy_assembler.h"
#include "client/ui/widgets/gip_edit.h"

namespace corvan::policy_editor::testing {
namespace {

std::uint32_t algorithm(const char* name) {
    std::int32_t id = 0;
    EXPECT_EQ(crypto::crlib_algorithm_id(name, &id), 1) << name;
    return static_cast<std::uint32_t>(id);
}

// A stored tunnel record of list 1.
// Keys as two digits a byte of the algorithm's key size.
PolicyPublicStruct tunnelRecord(std::uint32_t id, std::uint16_t type, const char* integrity,
                                const char* encryption, std::size_t integrityDigits = 32,
                                std::size_t encryptionDigits = 32) {
    PolicyPublicStruct r = policyRecord(id, 1, 2, "tun" + std::to_string(id), type);
    r.integrityAlgorithm = algorithm(integrity);
    r.EncryptionAlgorithm = algorithm(encryption);
    policy::setText(r.integrityKey, std::string(integrityDigits, 'a'));
    policy::setText(r.EncryptionKey, std::string(encryptionDigits, 'b'));
    r.Compression = 1;
    if (type == policy::kPolicySubnetToSubnet) {
        r.sourceTunnelType = policy::kEndSubnet;
        policy::setText(r.sourceTunnelValue, "2886729728/16");  // 172.16.0.0/16
        r.DestinationTunnelType = policy::kEndSubnet;
        policy::setText(r.DestinationTunnelValue, "167837696/16");  // 10.1.0.0/16
        r.DirectionType = 4;
        r.detSourceTunnelType = 1;
        r.detSourceTunnelValue = assembly::gatewayStoredForm(0xC0A80101);  // 192.168.1.1
        r.detDestinationTunnelType = 1;
        r.detDestinationTunnelValue = assembly::gatewayStoredForm(0x0A000001);  // 10.0.0.1
    }
    return r;
}

class PolicyEditorTest : public ModernPolicyTest {
protected:
    void SetUp() override {
        ModernPolicyTest::SetUp();
        ensureAlgorithmLibrary();
    }
    void TearDown() override {
        delete tunnel_.data();
        delete firewall_.data();
        ModernPolicyTest::TearDown();
    }

    // A policy made through the wizard, as a user makes it.
    PolicyPublicStruct makeByWizard(void (*walk)(H2HPolicyWizard&), const QString& name) {
        H2HPolicyWizard wizard(dialog_.get(), &keys_);
        QObject::connect(&wizard, &H2HPolicyWizard::newpolicyAdded, &list(),
                         &ModernPoliciesTab::FillModernPoliciesTab);
        wizard.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&wizard));
        walk(wizard);
        wizard_runs::name(wizard, name);
        wizard_runs::finish(wizard);
        EXPECT_FALSE(wizard.isVisible());
        return dialog_->policyManager()->getUserPolicies().back();
    }

    // The editor of a record as the policy list opens it, wired to the list
    // and shown; the signals it emits are kept in order.
    void openTunnel(const PolicyPublicStruct& r) {
        tunnel_ = new DlgEditModernPolicy(dialog_.get(), static_cast<int>(r.ID),
                                          QString::fromStdString(policy::charsToQString(r.Name)), r.PolicyType,
                                          &keys_);
        wire(tunnel_.data());
    }
    void openFirewall(const PolicyPublicStruct& r) {
        firewall_ = static_cast<EditmodernFirewallPolicy*>(makeFirewallPolicyEditor(
            static_cast<int>(r.ID), QString::fromStdString(policy::charsToQString(r.Name)), dialog_.get()));
        wire(firewall_.data());
    }
    template <typename Editor>
    void wire(Editor* editor) {
        QObject::connect(editor, &Editor::newpolicyAdded, &list(), &ModernPoliciesTab::FillModernPoliciesTab);
        QObject::connect(editor, &Editor::policiesChanged, &list(), &ModernPoliciesTab::setModifyFlag);
        QObject::connect(editor, &Editor::policiesChanged, [this] { signals_.push_back("policiesChanged"); });
        QObject::connect(editor, &Editor::newpolicyAdded, [this] { signals_.push_back("newpolicyAdded"); });
        editor->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    }
    static void clickOk(QDialog* editor) {
        QTest::mouseClick(editor->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    }
    static void clickCancel(QDialog* editor) {
        QTest::mouseClick(editor->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel),
                          Qt::LeftButton);
    }
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    std::vector<PolicyPublicStruct> userList() { return dialog_->policyManager()->getUserPolicies(); }
    QString lastMessage() const {
        return notifier_.messages().isEmpty() ? QString() : notifier_.messages().back().message.text;
    }

    ScriptedKeySource keys_;
    QPointer<DlgEditModernPolicy> tunnel_;
    QPointer<EditmodernFirewallPolicy> firewall_;
    std::vector<std::string> signals_;
};

std::vector<std::vector<std::uint8_t>> bytesOf(const std::vector<PolicyPublicStruct>& records) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : records) out.emplace_back(r.bytes().begin(), r.bytes().end());
    return out;
}

TEST_F(PolicyEditorTest, WindowsCarryTheirTitlesSizesAndTabs) {
    PolicyPublicStruct web = tunnelRecord(1, policy::kPolicyHostToHost, "md5", "aes");
    policy::setText(web.Name, "web");
    PolicyPublicStruct wall = policyRecord(3, 1, 1, "web");
    storeFile(1, 2, {web});
    storeFile(1, 1, {wall});
    open();
    openTunnel(web);
    openFirewall(wall);
    const struct {
        QDialog* editor;
        const char* title;
        QSize size;
        QStringList tabs;
    } cases[] = {{tunnel_, "Edit Modern Policy:[web]", QSize(590, 500),
                  {"General", "Tunnel Ends", "Service", "Security Profile", "Duration", "Advanced"}},
                 {firewall_, "Edit Modern Policy [web]", QSize(570, 500), {"General", "Service", "Duration"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.editor->windowTitle(), QString::fromLatin1(c.title));
        // Not resizable; the drawn size at the least, larger where a tab's
        // content needs it.
        EXPECT_EQ(c.editor->minimumSize(), c.editor->maximumSize());
        EXPECT_GE(c.editor->minimumWidth(), c.size.width());
        EXPECT_GE(c.editor->minimumHeight(), c.size.height());
        EXPECT_TRUE(c.editor->isModal());
        EXPECT_TRUE(c.editor->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_TRUE(c.editor->windowFlags().testFlag(Qt::WindowSystemMenuHint));
        EXPECT_FALSE(c.editor->windowFlags() & (Qt::WindowMinMaxButtonsHint | Qt::WindowContextHelpButtonHint));
        EXPECT_FALSE(c.editor->windowIcon().isNull());
        EXPECT_EQ(c.editor->windowIcon().pixmap(32, 32).toImage(),
                  QIcon(QStringLiteral(":/Images/ModernPolicies.png")).pixmap(32, 32).toImage());
        const auto* tabs = c.editor->findChild<QTabWidget*>();
        QStringList names;
        for (int i = 0; i < tabs->count(); ++i) {
            names << tabs->tabText(i);
            const auto* frame = qobject_cast<const QWizardPage*>(tabs->widget(i));
            ASSERT_NE(frame, nullptr);
            EXPECT_TRUE(frame->title().isEmpty());
            EXPECT_TRUE(frame->subTitle().isEmpty());
        }
        EXPECT_EQ(names, c.tabs);
        auto* ok = c.editor->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        EXPECT_TRUE(ok->isEnabled());
        EXPECT_TRUE(ok->isDefault());
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(PolicyEditorTest, TunnelTabsShowTheStoredRecord) {
    const PolicyPublicStruct host = tunnelRecord(1, policy::kPolicyHostToHost, "md5", "aes");
    const PolicyPublicStruct subnet = tunnelRecord(2, policy::kPolicySubnetToSubnet, "vesk2", "vesk2", 64, 64);
    PolicyPublicStruct vip = tunnelRecord(5, policy::kPolicyHostToHost, "sha1", "3des", 32, 48);
    vip.VirtualIPType = 2;
    vip.VirtualIPValue = assembly::gatewayStoredForm(0x0A090807);  // 10.9.8.7
    vip.ApplyTime = 1;
    vip.Enablity = 0;
    storeFile(1, 2, {host, subnet});
    storeFile(1, 1, {vip});
    open();
    const struct {
        PolicyPublicStruct record;
        const char* profile;
        const char* source;
        const char* destination;
        const char* sourceTraffic;
        const char* destinationTraffic;
        const char* virtualIp;
        int applyTimePosition;
    } cases[] = {
        {host, "MD5/AES", "Me", "192.168.1.100", nullptr, nullptr, nullptr, 1},
        {subnet, "VESK2-MAC/VESK2", "192.168.1.1", "10.0.0.1", "172.16.0.0/16", "10.1.0.0/16", nullptr, 1},
        {vip, "SHA1/3DES", "Me", "192.168.1.100", nullptr, nullptr, "10.9.8.7", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        openTunnel(c.record);
        DlgEditModernPolicy& e = *tunnel_;
        EXPECT_TRUE(e.isLoaded());
        EXPECT_EQ(e.descriptionLayout()->nameEdit()->text(),
                  QString::fromStdString(policy::charsToQString(c.record.Name)));
        EXPECT_EQ(e.descriptionLayout()->disabledTick()->isChecked(), c.record.Enablity == 0);
        EXPECT_TRUE(e.descriptionLayout()->compressionTick()->isChecked());
        EXPECT_EQ(e.endsLayout()->sourceField()->text(), QString::fromLatin1(c.source));
        EXPECT_EQ(e.endsLayout()->destinationField()->text(), QString::fromLatin1(c.destination));
        if (c.sourceTraffic != nullptr) {
            EXPECT_EQ(e.endsLayout()->sourceTrafficField()->text(), QString::fromLatin1(c.sourceTraffic));
            EXPECT_EQ(e.endsLayout()->destinationTrafficField()->text(),
                      QString::fromLatin1(c.destinationTraffic));
        }
        EXPECT_EQ(e.endsLayout()->getDirection(), c.record.DirectionType);
        EXPECT_EQ(e.endsLayout()->tunnelIdField()->text(), QString::number(c.record.TunnelID));
        EXPECT_EQ(e.serviceLayout()->serviceList()->currentItem()->text(), QStringLiteral("HTTPS"));
        ASSERT_NE(e.profileLayout()->profileList()->currentItem(), nullptr);
        EXPECT_EQ(e.profileLayout()->profileList()->currentItem()->text(), QString::fromLatin1(c.profile));
        EXPECT_EQ(e.profileLayout()->encryptionKeyEdit()->text(),
                  QString::fromStdString(policy::charsToQString(c.record.EncryptionKey)));
        EXPECT_EQ(e.profileLayout()->authenticationKeyEdit()->text(),
                  QString::fromStdString(policy::charsToQString(c.record.integrityKey)));
        EXPECT_FALSE(e.profileLayout()->authenticationKeyEdit()->text().isEmpty());
        EXPECT_EQ(e.applyTimeLayout()->slider()->value(), c.applyTimePosition);
        EXPECT_EQ(e.advancedLayout()->staticButton()->isChecked(), c.virtualIp != nullptr);
        if (c.virtualIp != nullptr) {
            EXPECT_EQ(e.advancedLayout()->getVirtualIpText(), QString::fromLatin1(c.virtualIp));
        }
        delete tunnel_.data();
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(PolicyEditorTest, IntegrityNamesTakeTheMacSuffixOfBlockCiphers) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {{"md5", "MD5"},     {"sha1", "SHA1"},   {"sha256", "SHA256"},
                 {"vesk2", "VESK2-MAC"}, {"aes", "AES-MAC"}, {"3des", "3DES-MAC"}};
    for (const auto& c : cases)
        EXPECT_EQ(DlgEditModernPolicy::integrityAlgorithmText(algorithm(c.name)), QString::fromLatin1(c.text))
            << c.name;
    EXPECT_EQ(DlgEditModernPolicy::integrityAlgorithmText(9999), QString());
}

// A profile without encryption is stored with encryption id 0 and no key.
// Loaded, it shows as the new security profile dialog makes it ("MD5/NONE",
// the encryption key empty and closed), and OK stores its profile and keys
// back unchanged.
TEST_F(PolicyEditorTest, ProfileWithoutEncryptionLoadsAsAddedAndSavesUnchanged) {
    PolicyPublicStruct none = tunnelRecord(1, policy::kPolicyHostToHost, "md5", "aes");
    none.EncryptionAlgorithm = 0;
    policy::setText(none.EncryptionKey, std::string());
    storeFile(1, 1, {none});
    open();
    EXPECT_EQ(DlgEditModernPolicy::encryptionAlgorithmText(0), QStringLiteral("NONE"));
    EXPECT_EQ(DlgEditModernPolicy::encryptionAlgorithmText(algorithm("aes")), QStringLiteral("AES"));
    EXPECT_EQ(DlgEditModernPolicy::encryptionAlgorithmText(9999), QString());

    ScriptedKeySource source;
    PageFixture added(&source);
    added.page->showSavedAlgorithms(profileRecord(4, "NONE", "MD5"));

    const PolicyPublicStruct current = userList().front();
    openTunnel(current);
    ASSERT_TRUE(tunnel_->isLoaded());
    EncryptionTypeLayout& loaded = *tunnel_->profileLayout();
    ASSERT_NE(loaded.profileList()->currentItem(), nullptr);
    EXPECT_EQ(loaded.profileList()->currentItem()->text(), added.page->profileList()->currentItem()->text());
    EXPECT_EQ(loaded.profileList()->currentItem()->text(), QStringLiteral("MD5/NONE"));
    EXPECT_EQ(loaded.encryptionKeySize(), added.page->encryptionKeySize());
    EXPECT_EQ(loaded.authenticationKeySize(), added.page->authenticationKeySize());
    for (const auto& [edit, reference] :
         {std::pair{loaded.encryptionKeyEdit(), added.page->encryptionKeyEdit()},
          std::pair{loaded.authenticationKeyEdit(), added.page->authenticationKeyEdit()}}) {
        EXPECT_EQ(edit->isEnabled(), reference->isEnabled());
        EXPECT_EQ(edit->maxLength(), reference->maxLength());
    }
    EXPECT_EQ(loaded.encryptionGenerateButton()->isEnabled(), added.page->encryptionGenerateButton()->isEnabled());
    EXPECT_TRUE(loaded.encryptionKeyEdit()->text().isEmpty());
    EXPECT_FALSE(loaded.encryptionKeyEdit()->isEnabled());
    EXPECT_EQ(loaded.authenticationKeyEdit()->text(), QString(32, 'a'));

    clickOk(tunnel_);
    EXPECT_TRUE(notifier_.messages().isEmpty()) << lastMessage().toStdString();
    EXPECT_EQ(signals_, (std::vector<std::string>{"policiesChanged", "newpolicyAdded"}));
    ASSERT_EQ(userList().size(), 1u);
    const PolicyPublicStruct stored = userList().front();
    EXPECT_EQ(stored.EncryptionAlgorithm, 0u);
    EXPECT_EQ(stored.integrityAlgorithm, current.integrityAlgorithm);
    EXPECT_EQ(policy::charsToQString(stored.EncryptionKey), std::string());
    EXPECT_EQ(policy::charsToQString(stored.integrityKey), policy::charsToQString(current.integrityKey));
    EXPECT_EQ(stored.TunnelID, current.TunnelID);
}

TEST_F(PolicyEditorTest, FirewallTabsShowTheStoredRecord) {
    PolicyPublicStruct wall = policyRecord(3, 1, 1, "no-dns");
    wall.sourceTunnelType = policy::kEndHost;
    policy::setText(wall.sourceTunnelValue, "167772165");  // 10.0.0.5
    wall.DestinationTunnelType = policy::kEndSubnet;
    policy::setText(wall.DestinationTunnelValue, "3232235776/24");
    wall.DirectionType = 2;
    wall.Enablity = 0;
    storeFile(1, 1, {wall});
    open();
    openFirewall(wall);
    EditmodernFirewallPolicy& e = *firewall_;
    EXPECT_TRUE(e.isLoaded());
    EXPECT_EQ(e.descriptionLayout()->nameEdit()->text(), QStringLiteral("no-dns"));
    EXPECT_TRUE(e.descriptionLayout()->disabledTick()->isChecked());
    EXPECT_EQ(e.serviceLayout()->serviceList()->currentItem()->text(), QStringLiteral("HTTPS"));
    EditServiceLayout* row = e.serviceLayout()->serviceRow();
    EXPECT_EQ(row->getSourceType(), policy::kEndHost);
    EXPECT_EQ(row->getSourceText(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(row->getDestinationType(), policy::kEndSubnet);
    EXPECT_EQ(row->getDestinationText(), QStringLiteral("192.168.1.0/24"));
    EXPECT_EQ(row->getDirectionType(), 2);
    EXPECT_EQ(e.applyTimeLayout()->getApplyTime(), 1);
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

// A stored policy's service carries the policy's id; from about ten saves
// on that id is a built-in's (10 to 19). Picking that built-in stores the
// built-in, not the service the policy had.
TEST_F(PolicyEditorTest, BuiltInWithTheStoredPolicysIdIsStoredWhenPicked) {
    PolicyPublicStruct tunnel = tunnelRecord(13, policy::kPolicyHostToHost, "md5", "aes");
    policy::setText(tunnel.DestinationPrt, "8080");
    PolicyPublicStruct wall = policyRecord(14, 1, 2, "web");
    policy::setText(wall.DestinationPrt, "8080");
    storeFile(1, 2, {tunnel, wall});
    open();
    openTunnel(tunnel);
    openFirewall(wall);
    const struct {
        QDialog* editor;
        ServiceTypeLayout* page;
        const char* builtIn;
        const char* port;
    } cases[] = {
        {tunnel_, tunnel_->serviceLayout(), "HTTPS", "443"},  // id 13
        {firewall_, firewall_->serviceLayout(), "RDP", "3389"},  // id 14
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.builtIn);
        QListWidget* services = c.page->serviceList();
        ASSERT_EQ(services->currentItem()->text(), QStringLiteral("TCP:8080"));
        const int storedId = services->currentItem()->data(Qt::UserRole).toInt();
        const auto builtIns = services->findItems(QString::fromLatin1(c.builtIn), Qt::MatchExactly);
        ASSERT_EQ(builtIns.size(), 1);
        ASSERT_EQ(builtIns[0]->data(Qt::UserRole).toInt(), storedId);
        services->setCurrentItem(builtIns[0]);
        if (c.page->serviceRow() != nullptr) {
            EXPECT_EQ(c.page->getPictureServiceName(), QString::fromLatin1(c.builtIn));
        }
        clickOk(c.editor);
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());
    const auto stored = userList();
    ASSERT_EQ(stored.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].builtIn);
        EXPECT_EQ(stored[i].ProtocolType, 6);
        EXPECT_EQ(policy::charsToQString(stored[i].DestinationPrt), cases[i].port);
    }
}

TEST_F(PolicyEditorTest, PolicyNotInTheUserListOpensWithOkDisabled) {
    storeFile(1, 2, {tunnelRecord(1, policy::kPolicyHostToHost, "md5", "aes")});
    open();
    PolicyPublicStruct missing = tunnelRecord(77, policy::kPolicyHostToHost, "md5", "aes");
    openTunnel(missing);
    missing.PolicyType = policy::kPolicyFirewall;
    openFirewall(missing);
    ASSERT_EQ(notifier_.messages().size(), 2);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notifier_.messages()[0].message.text, QStringLiteral("Error on Loading protocols info\n"));
    EXPECT_EQ(notifier_.messages()[0].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notifier_.messages()[1].message.text, QStringLiteral("Error on Loading protocols info:\n"));
    const auto before = bytesOf(userList());
    for (QDialog* editor : {static_cast<QDialog*>(tunnel_), static_cast<QDialog*>(firewall_)}) {
        auto* ok = editor->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        EXPECT_FALSE(ok->isEnabled());
        clickOk(editor);
        EXPECT_TRUE(editor->isVisible());
    }
    EXPECT_EQ(bytesOf(userList()), before);
    EXPECT_TRUE(signals_.empty());
}

TEST_F(PolicyEditorTest, UnchangedOkReplacesTheRecordInItsPlaceWithANewIdAndOrder) {
    open();
    const PolicyPublicStruct office = makeByWizard(wizard_runs::hostToHostUpToName, "office");
    const PolicyPublicStruct branch = makeByWizard(wizard_runs::subnetUpToName, "branch");
    const PolicyPublicStruct wall = makeByWizard(wizard_runs::firewallUpToName, "no-dns");
    for (const PolicyPublicStruct& edited : {office, branch, wall}) {
        SCOPED_TRACE(policy::charsToQString(edited.Name));
        const auto before = userList();
        std::size_t place = 0;
        std::uint32_t largestOrder = 0, largestId = 0;
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i].ID == edited.ID) place = i;
            largestOrder = std::max<std::uint32_t>(largestOrder, before[i].PolicyOrder);
            largestId = std::max(largestId, before[i].ID);
        }
        PolicyPublicStruct current = before[place];
        signals_.clear();
        QPointer<QDialog> editor;
        if (edited.PolicyType == policy::kPolicyFirewall) {
            openFirewall(current);
            editor = firewall_.data();
        } else {
            openTunnel(current);
            editor = tunnel_.data();
        }
        clickOk(editor);
        EXPECT_EQ(signals_, (std::vector<std::string>{"policiesChanged", "newpolicyAdded"}));
        flushDeletes();
        EXPECT_TRUE(editor.isNull());
        const auto after = userList();
        ASSERT_EQ(after.size(), before.size());
        const PolicyPublicStruct& stored = after[place];
        EXPECT_EQ(stored.ID, largestId + 1);
        EXPECT_EQ(stored.PolicyOrder, largestOrder + 1);
        EXPECT_EQ(stored.TunnelID, current.TunnelID);
        current.ID = stored.ID;
        current.PolicyOrder = stored.PolicyOrder;
        EXPECT_EQ(bytesOf({stored}), bytesOf({current}));
        EXPECT_TRUE(list().isModified());
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(PolicyEditorTest, RefusedTunnelEditsKeepTheDialogAndStoreNothing) {
    open();
    makeByWizard(wizard_runs::hostToHostUpToName, "office");
    const PolicyPublicStruct other = makeByWizard(wizard_runs::hostToHostUpToName, "other");
    const PolicyPublicStruct office = userList().front();
    const QString listedId = QString::number(other.TunnelID);
    const struct {
        const char* name;
        std::function<void(DlgEditModernPolicy&)> change;
        QString message;
    } cases[] = {
        {"odd tunnel id", [](DlgEditModernPolicy& e) { e.endsLayout()->tunnelIdField()->setText("951"); },
         "Tunnel ID is invalid"},
        {"tunnel id above range", [](DlgEditModernPolicy& e) { e.endsLayout()->tunnelIdField()->setText("1000"); },
         "Tunnel ID is invalid"},
        {"tunnel id below range", [](DlgEditModernPolicy& e) { e.endsLayout()->tunnelIdField()->setText("948"); },
         "Tunnel ID is invalid"},
        {"listed tunnel id",
         [&listedId](DlgEditModernPolicy& e) { e.endsLayout()->tunnelIdField()->setText(listedId); },
         "Tunnel ID is invalid"},
        {"empty name", [](DlgEditModernPolicy& e) { e.descriptionLayout()->nameEdit()->clear(); },
         "Please enter a name for this policy."},
        {"short encryption key",
         [](DlgEditModernPolicy& e) { e.profileLayout()->encryptionKeyEdit()->setText(QString(31, 'c')); },
         "The encryption key must have 32 hexadecimal digits."},
        {"static virtual ip 10.0",
         [](DlgEditModernPolicy& e) {
             clickIndicator(e.advancedLayout()->staticButton());
             e.advancedLayout()->virtualIpEdit()->setText("10.0");
         },
         kInvalidVirtualIpText},
        {"static virtual ip 0.0.0.0",
         [](DlgEditModernPolicy& e) { clickIndicator(e.advancedLayout()->staticButton()); },
         kInvalidVirtualIpText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = bytesOf(userList());
        openTunnel(office);
        c.change(*tunnel_);
        clickOk(tunnel_);
        EXPECT_EQ(lastMessage(), c.message);
        EXPECT_TRUE(tunnel_->isVisible());
        EXPECT_EQ(bytesOf(userList()), before);
        EXPECT_TRUE(signals_.empty());
        delete tunnel_.data();
    }
}

TEST_F(PolicyEditorTest, ChangedTunnelIdAndStaticAddressAreStored) {
    open();
    makeByWizard(wizard_runs::hostToHostUpToName, "office");
    openTunnel(userList().front());
    tunnel_->endsLayout()->tunnelIdField()->setText("990");
    clickIndicator(tunnel_->advancedLayout()->staticButton());
    tunnel_->advancedLayout()->virtualIpEdit()->setText("10.9.8.7");
    clickOk(tunnel_);
    EXPECT_TRUE(notifier_.messages().isEmpty());
    ASSERT_EQ(userList().size(), 1u);
    EXPECT_EQ(userList().front().TunnelID, 990u);
    EXPECT_EQ(userList().front().VirtualIPType, 2);
    EXPECT_EQ(userList().front().VirtualIPValue, assembly::gatewayStoredForm(0x0A090807));
}

TEST_F(PolicyEditorTest, FirewallWithAnInvalidServiceAddressStoresNothing) {
    open();
    makeByWizard(wizard_runs::firewallUpToName, "no-dns");
    const auto before = bytesOf(userList());
    openFirewall(userList().front());
    QLineEdit* source = firewall_->serviceLayout()->serviceRow()->sourceChooser()->addressEdit();
    source->setText("10.0.0.");
    clickOk(firewall_);
    EXPECT_EQ(lastMessage(), QStringLiteral("Please enter the correct value."));
    EXPECT_TRUE(firewall_->isVisible());
    EXPECT_EQ(firewall_->tabWidget()->currentIndex(), EditmodernFirewallPolicy::kServiceTab);

    // Then an empty name: the General tab's message.
    source->setText("10.0.0.6");
    firewall_->descriptionLayout()->nameEdit()->clear();
    clickOk(firewall_);
    EXPECT_EQ(lastMessage(), QStringLiteral("Please enter a name for this policy."));
    EXPECT_EQ(bytesOf(userList()), before);
    EXPECT_TRUE(signals_.empty());
}

TEST_F(PolicyEditorTest, CancelAfterChangesStoresNothing) {
    open();
    makeByWizard(wizard_runs::hostToHostUpToName, "office");
    makeByWizard(wizard_runs::firewallUpToName, "no-dns");
    list().clearModifyFlag();
    const auto before = bytesOf(userList());
    openTunnel(userList()[0]);
    openFirewall(userList()[1]);
    for (QDialog* editor : {static_cast<QDialog*>(tunnel_), static_cast<QDialog*>(firewall_)}) {
        auto* name = editor->findChild<PolicyDescriptionLayout*>()->nameEdit();
        name->setText("changed");
        editor->findChild<QCheckBox*>()->setChecked(true);
        clickCancel(editor);
    }
    flushDeletes();
    EXPECT_TRUE(tunnel_.isNull());
    EXPECT_TRUE(firewall_.isNull());
    EXPECT_EQ(bytesOf(userList()), before);
    EXPECT_FALSE(list().isModified());
    EXPECT_TRUE(signals_.empty());
}

TEST_F(PolicyEditorTest, TabChangeOrPressOnTheDialogClosesTheOpenPopUp) {
    open();
    makeByWizard(wizard_runs::hostToHostUpToName, "office");
    makeByWizard(wizard_runs::firewallUpToName, "no-dns");
    openTunnel(userList()[0]);
    QTabWidget* tabs = tunnel_->tabWidget();
    TunnelEndsLayout* ends = tunnel_->endsLayout();
    tabs->setCurrentIndex(DlgEditModernPolicy::kEndsTab);
    QTest::mouseClick(ends->sourceButton(), Qt::LeftButton);
    ASSERT_NE(ends->popup(), nullptr);
    tabs->setCurrentIndex(DlgEditModernPolicy::kServiceTab);
    EXPECT_EQ(ends->popup(), nullptr);
    tabs->setCurrentIndex(DlgEditModernPolicy::kEndsTab);
    QTest::mouseClick(ends->directionButton(), Qt::LeftButton);
    ASSERT_NE(ends->popup(), nullptr);
    QTest::mouseClick(tunnel_, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(ends->popup(), nullptr);
    delete tunnel_.data();

    openFirewall(userList()[1]);
    tabs = firewall_->tabWidget();
    tabs->setCurrentIndex(EditmodernFirewallPolicy::kServiceTab);
    SelectionFirewallLayout* chooser = firewall_->serviceLayout()->serviceRow()->sourceChooser();
    QTest::mouseClick(chooser->pictureButton(), Qt::LeftButton);
    ASSERT_NE(chooser->popup(), nullptr);
    tabs->setCurrentIndex(EditmodernFirewallPolicy::kGeneralTab);
    EXPECT_EQ(chooser->popup(), nullptr);
    tabs->setCurrentIndex(EditmodernFirewallPolicy::kServiceTab);
    QTest::mouseClick(chooser->pictureButton(), Qt::LeftButton);
    ASSERT_NE(chooser->popup(), nullptr);
    QTest::mouseClick(firewall_, Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(chooser->popup(), nullptr);
    QTest::mouseClick(chooser->pictureButton(), Qt::LeftButton);
    ASSERT_NE(chooser->popup(), nullptr);
    QTest::mouseClick(firewall_->frame(EditmodernFirewallPolicy::kServiceTab), Qt::LeftButton, {}, QPoint(2, 2));
    EXPECT_EQ(chooser->popup(), nullptr);
}

}  // namespace
}  // namespace corvan::policy_editor::testing
