// A policy's way through the editor and the token, on a simulated Tovi3
// token (the token simulator on threads of this process): the wizard makes
// it, Ok writes it, a new opening reads it back, the editor opened on the
// list's row shows every value the wizard was given, and an unchanged edit
// written again reads back as the same record under a new ID and order.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/policy_editor/editors/firewall_policy_editor.h"
#include "client/policy_editor/editors/policy_editors.h"
#include "client/policy_editor/editors/tunnel_policy_editor.h"
#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/policy_editor/pages/advanced_policy_setting_layout.h"
#include "client/policy_editor/pages/firewall_service_row.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/pages/security_profile_page.h"
#include "client/policy_editor/pages/service_page.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/pages/tunnel_ends_layout.h"
#include "client/policy_editor/tests/security_profile_support.h"
#include "client/policy_editor/tests/wizard_runs.h"
#include "client/policy_editor/wizard/policy_wizard.h"
#include "client/ui/testbench/testbench.h"
#include "policy/modern_policy_ini_store.h"
#include "policy/module_policy_manager.h"
#include "policy/policy_text.h"
#include "testsupport/private_instance.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::policy_editor {
namespace {

using policy::PolicyPublicStruct;

std::vector<std::uint8_t> bytesOf(const PolicyPublicStruct& r) {
    return {r.bytes().begin(), r.bytes().end()};
}

// What the wizard was given for one policy, as the editor's tabs show it.
struct Given {
    const char* name;
    void (*walk)(H2HPolicyWizard&);
    std::uint16_t policyType;
    // Tunnel ends (tunnels) or the service row's ends (firewall).
    const char* source;
    const char* destination;
    const char* sourceTraffic;       // subnet-to-subnet only
    const char* destinationTraffic;  // subnet-to-subnet only
    std::uint16_t direction;
    const char* service;
    const char* profile;  // tunnels only
    bool compressed;
    std::uint16_t applyTime;
};

class EditorRoundTrip : public token::testing::SimTokens {
protected:
    void SetUp() override {
        ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
        ::setenv("CORVAN_DATA_DIR", programDir_.path().c_str(), 1);
        SimTokens::SetUp();
        ASSERT_TRUE(token::testing::attachTovi3Card(control(), sim::Tovi3CardProfile{}));
        login_ = std::make_unique<token::LoginTypeTovi3>();
        ASSERT_EQ(login_->OpenDevice(0), 0);
        ASSERT_EQ(login_->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
        testing::ensureAlgorithmLibrary();
        dialog_ = std::make_unique<DlgModernPolicy>();
    }
    void TearDown() override {
        dialog_.reset();
        if (login_ != nullptr) login_->CloseDevice();
        login_.reset();
        token::Tovi3SetSettings(token::Tovi3Settings{});
        SimTokens::TearDown();
        ::unsetenv("CORVAN_DATA_DIR");
    }
    std::vector<PolicyPublicStruct> storedUserList() {
        policy::ModulePolicyManager manager(login_.get());
        EXPECT_TRUE(manager.loadList(policy::ModulePolicyManager::kUserList));
        return manager.getUserPolicies();
    }
    void openDialog() {
        dialog_->showModernPolicyDialog(login_.get(), 1);
        ASSERT_TRUE(dialog_->isVisible());
    }
    void clickOk() { QTest::mouseClick(dialog_->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton); }

    corvan::testing::TempFolder programDir_{"corvan-editor-sim"};
    std::unique_ptr<token::LoginTypeTovi3> login_;
    ui::testbench::ScriptedNotifier notifier_;
    testing::ScriptedKeySource keys_;
    std::unique_ptr<DlgModernPolicy> dialog_;
};

TEST_F(EditorRoundTrip, EditorShowsWhatTheWizardWasGivenAndStoresItBackUnchangedBesideTheSystemFile) {
    const Given runs[] = {
        {"office", wizard_runs::hostToHostUpToName, policy::kPolicyHostToHost, "Me", "192.168.1.100", nullptr,
         nullptr, 7, "HTTPS", "MD5/AES", true, 2},
        {"branch", wizard_runs::subnetUpToName, policy::kPolicySubnetToSubnet, "192.168.1.1", "10.0.0.1",
         "172.16.0.0/16", "10.1.0.0/16", 4, "HTTPS", "VESK2-MAC/VESK2", false, 2},
        // The built-in DNS service is UDP 53, which has no display name of
        // its own: the stored policy shows it as "UDP:53".
        {"no-dns", wizard_runs::firewallUpToName, policy::kPolicyFirewall, "10.0.0.5", "192.168.1.0/24",
         nullptr, nullptr, 2, "UDP:53", nullptr, false, 2},
    };
    for (const Given& run : runs) {
        SCOPED_TRACE(run.name);
        const auto before = storedUserList();

        // The wizard makes it; Ok writes it.
        openDialog();
        QString encryptionKey, authenticationKey;
        {
            H2HPolicyWizard wizard(dialog_.get(), &keys_);
            QObject::connect(&wizard, &H2HPolicyWizard::newpolicyAdded, dialog_->policyList(),
                             &ModernPoliciesTab::FillModernPoliciesTab);
            QObject::connect(&wizard, &H2HPolicyWizard::policiesChanged, dialog_->policyList(),
                             &ModernPoliciesTab::setModifyFlag);
            wizard.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
            run.walk(wizard);
            ASSERT_EQ(wizard.currentId(), H2HPolicyWizard::kDescriptionPage);
            encryptionKey = wizard.profileLayout()->getEncryptionKey();
            authenticationKey = wizard.profileLayout()->getAuthenticationKey();
            wizard_runs::name(wizard, run.name);
            wizard_runs::finish(wizard);
            ASSERT_FALSE(wizard.isVisible());
        }
        clickOk();
        ASSERT_FALSE(dialog_->isVisible());
        const auto written = storedUserList();
        ASSERT_EQ(written.size(), before.size() + 1);
        PolicyPublicStruct made;
        for (const auto& r : written)
            if (policy::charsToQString(r.Name) == run.name) made = r;
        ASSERT_EQ(made.PolicyType, run.policyType);

        // A new opening reads the token again; the editor opens on the row
        // as the list's Edit action opens it.
        openDialog();
        const auto found = dialog_->policyList()->tree()->findItems(
            QString::fromLatin1(run.name), Qt::MatchExactly | Qt::MatchRecursive, kColumnName);
        ASSERT_EQ(found.size(), 1);
        const int id = static_cast<int>(found.front()->data(kColumnName, Qt::UserRole).toLongLong());
        const auto type = static_cast<unsigned>(found.front()->data(kColumnService, Qt::UserRole).toInt());
        EXPECT_EQ(static_cast<std::uint32_t>(id), made.ID);
        const QString name = found.front()->text(kColumnName);
        QPointer<QDialog> editor = type == policy::kPolicyFirewall
                                       ? makeFirewallPolicyEditor(id, name, dialog_.get())
                                       : makeTunnelPolicyEditor(dialog_.get(), id, name, type);
        ASSERT_FALSE(editor.isNull());
        QObject::connect(editor, SIGNAL(newpolicyAdded()), dialog_->policyList(), SLOT(FillModernPoliciesTab()));
        QObject::connect(editor, SIGNAL(policiesChanged()), dialog_->policyList(), SLOT(setModifyFlag()));
        editor->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));

        auto* description = editor->findChild<PolicyDescriptionLayout*>();
        EXPECT_EQ(description->nameEdit()->text(), QString::fromLatin1(run.name));
        EXPECT_FALSE(description->disabledTick()->isChecked());
        auto* service = editor->findChild<ServiceTypeLayout*>();
        ASSERT_NE(service->serviceList()->currentItem(), nullptr);
        EXPECT_EQ(service->serviceList()->currentItem()->text(), QString::fromLatin1(run.service));
        EXPECT_EQ(editor->findChild<TunnelApplyTimeLayout*>()->getApplyTime(), run.applyTime);
        if (auto* tunnel = qobject_cast<DlgEditModernPolicy*>(editor.data())) {
            EXPECT_EQ(description->compressionTick()->isChecked(), run.compressed);
            TunnelEndsLayout* ends = tunnel->endsLayout();
            EXPECT_EQ(ends->sourceField()->text(), QString::fromLatin1(run.source));
            EXPECT_EQ(ends->destinationField()->text(), QString::fromLatin1(run.destination));
            if (run.sourceTraffic != nullptr) {
                EXPECT_EQ(ends->sourceTrafficField()->text(), QString::fromLatin1(run.sourceTraffic));
                EXPECT_EQ(ends->destinationTrafficField()->text(), QString::fromLatin1(run.destinationTraffic));
            }
            EXPECT_EQ(ends->getDirection(), run.direction);
            EXPECT_EQ(ends->tunnelIdField()->text(), QString::number(made.TunnelID));
            EncryptionTypeLayout* profile = tunnel->profileLayout();
            ASSERT_NE(profile->profileList()->currentItem(), nullptr);
            EXPECT_EQ(profile->profileList()->currentItem()->text(), QString::fromLatin1(run.profile));
            EXPECT_EQ(profile->getEncryptionKey(), encryptionKey);
            EXPECT_EQ(profile->getAuthenticationKey(), authenticationKey);
            AdvancedPolicySettingLayout* advanced = tunnel->advancedLayout();
            EXPECT_TRUE(advanced->disableButton()->isChecked());
            EXPECT_EQ(advanced->isNatAllowed(), made.AllowNat == 1);
        } else {
            EditServiceLayout* row = service->serviceRow();
            EXPECT_EQ(row->getSourceText(), QString::fromLatin1(run.source));
            EXPECT_EQ(row->getDestinationText(), QString::fromLatin1(run.destination));
            EXPECT_EQ(row->getDirectionType(), run.direction);
        }

        // Unchanged OK, then the dialog's Ok.
        QTest::mouseClick(editor->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(editor.isNull());
        clickOk();
        ASSERT_FALSE(dialog_->isVisible());
        EXPECT_TRUE(notifier_.messages().isEmpty());

        // A new manager reads the same record under a new ID and order.
        const auto rewritten = storedUserList();
        ASSERT_EQ(rewritten.size(), written.size());
        PolicyPublicStruct edited;
        for (const auto& r : rewritten)
            if (policy::charsToQString(r.Name) == run.name) edited = r;
        EXPECT_NE(edited.ID, made.ID);
        PolicyPublicStruct expected = made;
        expected.ID = edited.ID;
        expected.PolicyOrder = edited.PolicyOrder;
        EXPECT_EQ(bytesOf(edited), bytesOf(expected));
    }

    // The same records as system policies in ModernPolicy.ini, written as
    // the service writes them (ApplyTime 0, not of the user list): the list
    // shows each with the texts of its user row, as a disabled row.
    const auto stored = storedUserList();
    ASSERT_EQ(stored.size(), 3u);
    policy::ModernPolicyIniStore store;
    store.reset();
    for (PolicyPublicStruct r : stored) {
        r.UserServerType = 0;
        r.ApplyTime = 0;
        ASSERT_TRUE(store.writePolicy(r));
    }
    ASSERT_TRUE(store.encryptToProgramFolder());
    const auto fileBytes = [&store] {
        std::ifstream in(store.path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string sealed = fileBytes();
    ASSERT_FALSE(sealed.empty());

    openDialog();
    for (const Given& run : runs) {
        SCOPED_TRACE(run.name);
        const auto rows = dialog_->policyList()->tree()->findItems(
            QString::fromLatin1(run.name), Qt::MatchExactly | Qt::MatchRecursive, kColumnName);
        ASSERT_EQ(rows.size(), 2);
        QTreeWidgetItem* user = rows[0]->isDisabled() ? rows[1] : rows[0];
        QTreeWidgetItem* system = rows[0]->isDisabled() ? rows[0] : rows[1];
        EXPECT_FALSE(user->isDisabled());
        EXPECT_TRUE(system->isDisabled());
        EXPECT_FALSE(system->flags() & Qt::ItemIsSelectable);
        for (int column = 0; column < kColumnCount; ++column)
            EXPECT_EQ(system->text(column), user->text(column)) << "column " << column;
    }
    // An edit stored and written to the token leaves the system file as it was.
    const auto rows = dialog_->policyList()->tree()->findItems(QStringLiteral("office"),
                                                               Qt::MatchExactly | Qt::MatchRecursive, kColumnName);
    QTreeWidgetItem* user = rows[0]->isDisabled() ? rows[1] : rows[0];
    QPointer<QDialog> editor = makeTunnelPolicyEditor(
        dialog_.get(), static_cast<int>(user->data(kColumnName, Qt::UserRole).toLongLong()), user->text(kColumnName),
        static_cast<unsigned>(user->data(kColumnService, Qt::UserRole).toInt()));
    QObject::connect(editor, SIGNAL(newpolicyAdded()), dialog_->policyList(), SLOT(FillModernPoliciesTab()));
    QObject::connect(editor, SIGNAL(policiesChanged()), dialog_->policyList(), SLOT(setModifyFlag()));
    editor->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(editor));
    editor->findChild<PolicyDescriptionLayout*>()->nameEdit()->setText("office2");
    QTest::mouseClick(editor->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    EXPECT_TRUE(dialog_->policyList()->isModified());
    clickOk();
    ASSERT_FALSE(dialog_->isVisible());
    EXPECT_TRUE(notifier_.messages().isEmpty());
    EXPECT_EQ(policy::charsToQString(storedUserList()[0].Name), "office2");
    EXPECT_EQ(fileBytes(), sealed);
}

}  // namespace
}  // namespace corvan::policy_editor
