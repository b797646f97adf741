// The modern-policies dialog on a simulated Tovi3 token (the token simulator
// on threads of this process) through the real token library: what Ok
// writes, what a new manager reads back, a token pulled out at Ok, and a
// user list that could not be read.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policies_tab.h"
#include "client/policy_editor/tests/security_profile_support.h"
#include "client/policy_editor/tests/wizard_runs.h"
#include "client/policy_editor/wizard/policy_wizard.h"
#include "client/ui/testbench/testbench.h"
#include "policy/module_policy_manager.h"
#include "testsupport/private_instance.h"
#include "token/tests/sim_fixture.h"
#include "token/tests/stub_login_type.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::policy_editor {
namespace {

using policy::PolicyPublicStruct;

// The real Tovi3 login seen through a counter of policy-file writes, with a
// switch that fails the reads of one memory area.
class CountingTovi3 : public token::testing::StubLoginType {
public:
    CountingTovi3() : StubLoginType(token::kKindTovi3) {}

    token::LoginTypeTovi3 real;
    int writes = 0;
    std::set<token::TokenMemoryId> failReads;

    int OpenDevice(int index) override { return real.OpenDevice(index); }
    int CloseDevice() override { return real.CloseDevice(); }
    int GetModuleCount() override { return real.GetModuleCount(); }
    int CheckModulePresence() override { return real.CheckModulePresence(); }
    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return failReads.count(id) != 0 ? 0x6A82 : real.ReadFreeMemory(id, len, out);
    }
    int ReadMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return failReads.count(id) != 0 ? 0x6A82 : real.ReadMemory(id, len, out);
    }
    int WriteFreeMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        ++writes;
        return real.WriteFreeMemory(id, len, data);
    }
    int WriteMemory(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        ++writes;
        return real.WriteMemory(id, len, data);
    }
    int ReadMemoryNoKey(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        return real.ReadMemoryNoKey(id, len, out);
    }
    int WriteMemoryNoKey(token::TokenMemoryId id, int len, const std::uint8_t* data) override {
        ++writes;
        return real.WriteMemoryNoKey(id, len, data);
    }
    int GetModuleSerial(std::uint8_t* out) override { return real.GetModuleSerial(out); }
    int VerifySavedPIN(const std::uint8_t* key) override { return real.VerifySavedPIN(key); }
    int SavePIN(const std::uint8_t* pin, int len, const std::uint8_t* key) override {
        return real.SavePIN(pin, len, key);
    }
    int ReadSalt(std::uint8_t* out, int len) override { return real.ReadSalt(out, len); }
    int WriteSalt(const std::uint8_t* salt, int len) override { return real.WriteSalt(salt, len); }
    void* GetDevice() override { return real.GetDevice(); }
    int ReadMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t* key, std::uint8_t* out) override {
        return real.ReadMemoryWithKey(id, len, key, out);
    }
    int WriteMemoryWithKey(token::TokenMemoryId id, int len, const std::uint8_t* key,
                           const std::uint8_t* data) override {
        ++writes;
        return real.WriteMemoryWithKey(id, len, key, data);
    }
};

PolicyPublicStruct userRecord(std::uint32_t id, std::uint16_t applyTime, const std::string& name) {
    PolicyPublicStruct r;
    r.ID = id;
    r.UserServerType = 1;
    r.PolicyType = id % 2 == 0 ? policy::kPolicyHostToHost : policy::kPolicyFirewall;
    r.ApplyTime = applyTime;
    r.Enablity = 1;
    r.PolicyOrder = static_cast<std::uint16_t>(id);
    r.TunnelID = id % 2 == 0 ? 950 + 2 * id : 0;
    policy::setText(r.Name, name);
    r.sourceTunnelType = policy::kEndUser;
    policy::setText(r.sourceTunnelValue, "Me");
    r.DestinationTunnelType = policy::kEndHost;
    policy::setText(r.DestinationTunnelValue, "3232235777");
    r.DirectionType = 4;
    r.ProtocolType = 6;
    policy::setText(r.DestinationPrt, "22");
    policy::setText(r.EncryptionKey, "00112233445566778899aabbccddeeff");
    return r;
}

std::vector<std::vector<std::uint8_t>> bytesOf(const std::vector<PolicyPublicStruct>& records) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : records) out.emplace_back(r.bytes().begin(), r.bytes().end());
    return out;
}

class ModernDialogOnToken : public token::testing::SimTokens {
protected:
    void SetUp() override {
        ::setenv("CORVAN_CONF", CORVAN_SHIPPED_CONF, 0);
        ::setenv("CORVAN_DATA_DIR", programDir_.path().c_str(), 1);
        SimTokens::SetUp();
        ASSERT_TRUE(attachCard());
        login_ = std::make_unique<CountingTovi3>();
        ASSERT_EQ(login_->OpenDevice(0), 0);
        ASSERT_EQ(login_->real.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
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
    // Attaches a card personalised as the simulator's default and points the
    // Tovi3 library at its keys.
    bool attachCard() {
        const sim::Tovi3CardProfile profile;
        sim::DeviceSpec spec;
        spec.serial = profile.encode();
        const auto path = control().attach(spec);
        if (!path) return false;
        path_ = *path;
        token::Tovi3Settings settings;
        settings.smKey.assign(profile.smKey.begin(), profile.smKey.end());
        settings.identification = profile.identification;
        settings.factoryValue = profile.factoryValue;
        token::Tovi3SetSettings(settings);
        return true;
    }
    // Stores list 1 on the token with a manager of its own.
    void storeUserList(const std::vector<PolicyPublicStruct>& records) {
        policy::ModulePolicyManager manager(login_.get());
        manager.setUserPolicies(records);
        ASSERT_TRUE(manager.saveList(policy::ModulePolicyManager::kUserList)) << manager.lastError();
        login_->writes = 0;
    }
    std::vector<PolicyPublicStruct> storedUserList() {
        policy::ModulePolicyManager manager(login_.get());
        EXPECT_TRUE(manager.loadList(policy::ModulePolicyManager::kUserList));
        return manager.getUserPolicies();
    }
    void clickOk() { QTest::mouseClick(dialog_->buttonBox()->button(QDialogButtonBox::Ok), Qt::LeftButton); }

    corvan::testing::TempFolder programDir_{"corvan-modern-sim"};
    // Made once the simulator is the process's bus.
    std::unique_ptr<CountingTovi3> login_;
    std::string path_;
    ui::testbench::ScriptedNotifier notifier_;
    std::unique_ptr<DlgModernPolicy> dialog_;
};

TEST_F(ModernDialogOnToken, OkWritesOnlyAChangedListAndANewManagerReadsItBack) {
    storeUserList({userRecord(2, 2, "tunnel"), userRecord(1, 1, "ssh")});
    dialog_->showModernPolicyDialog(login_.get(), 1);
    ASSERT_TRUE(dialog_->isVisible());
    clickOk();
    EXPECT_EQ(login_->writes, 0);
    EXPECT_EQ(dialog_->policyManager(), nullptr);

    dialog_->showModernPolicyDialog(login_.get(), 1);
    policy::ModulePolicyManager* manager = dialog_->policyManager();
    ASSERT_TRUE(manager->togglePolicyEnabled(1));
    manager->addUserPolicy(userRecord(3, 1, "added"));
    dialog_->policyList()->FillModernPoliciesTab();
    dialog_->policyList()->setModifyFlag();
    const auto shown = dialog_->policyList()->shownUserPolicies();
    clickOk();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(login_->writes, 2);
    EXPECT_TRUE(notifier_.messages().isEmpty());
    // Byte for byte: the ApplyTime-2 file comes back first.
    EXPECT_EQ(bytesOf(storedUserList()), bytesOf({shown[0], shown[1], shown[2]}));
    EXPECT_EQ(storedUserList()[1].Enablity, 0);
}

TEST_F(ModernDialogOnToken, TokenPulledOutAtOkKeepsTheEditsUntilItIsBack) {
    dialog_->showModernPolicyDialog(login_.get(), 1);
    dialog_->policyManager()->addUserPolicy(userRecord(1, 1, "kept"));
    dialog_->policyList()->FillModernPoliciesTab();
    dialog_->policyList()->setModifyFlag();

    ASSERT_TRUE(control().detach(path_));
    ASSERT_TRUE(SimTokens::eventually([this] { return login_->GetModuleCount() == 0; }));
    clickOk();
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.text, QString::fromLatin1(kModuleProblemText));
    EXPECT_EQ(login_->writes, 0);
    EXPECT_TRUE(dialog_->isVisible());

    // The token is back and open again: Ok writes the edits kept meanwhile.
    ASSERT_TRUE(attachCard());
    ASSERT_TRUE(SimTokens::eventually([this] { return login_->GetModuleCount() == 1; }));
    login_->CloseDevice();
    ASSERT_EQ(login_->OpenDevice(0), 0);
    ASSERT_EQ(login_->real.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
    clickOk();
    EXPECT_EQ(notifier_.messages().size(), 1);
    EXPECT_FALSE(dialog_->isVisible());
    const auto stored = storedUserList();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(policy::charsToQString(stored[0].Name), "kept");
}

TEST_F(ModernDialogOnToken, UnreadableUserListIsKeptOrReplacedAsTheUserAnswers) {
    storeUserList({userRecord(2, 2, "stored-2"), userRecord(1, 1, "stored-1")});
    login_->failReads = {6622};  // list 1's ApplyTime-2 file
    dialog_->showModernPolicyDialog(login_.get(), 1);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.text, QString::fromLatin1(kModuleProblemText));
    EXPECT_EQ(dialog_->policyList()->shownUserPolicies().size(), 1u);  // what was read
    login_->failReads.clear();

    dialog_->policyManager()->addUserPolicy(userRecord(3, 1, "new"));
    dialog_->policyList()->FillModernPoliciesTab();
    dialog_->policyList()->setModifyFlag();

    notifier_.answerNext(QMessageBox::No);
    clickOk();
    ASSERT_EQ(notifier_.messages().size(), 2);
    EXPECT_EQ(notifier_.messages()[1].message.kind, ui::MessageKind::Question);
    EXPECT_EQ(login_->writes, 0);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(storedUserList().size(), 2u);

    notifier_.answerNext(QMessageBox::Yes);
    const auto shown = dialog_->policyList()->shownUserPolicies();
    clickOk();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(login_->writes, 2);
    EXPECT_EQ(bytesOf(storedUserList()), bytesOf(shown));
}

TEST_F(ModernDialogOnToken, WizardMadePoliciesAreStoredAndReadBackByteForByte) {
    testing::ensureAlgorithmLibrary();
    testing::ScriptedKeySource keys;
    dialog_->showModernPolicyDialog(login_.get(), 1);
    std::vector<PolicyPublicStruct> made;
    const struct {
        const char* name;
        void (*walk)(H2HPolicyWizard&);
    } runs[] = {{"office", wizard_runs::hostToHostUpToName},
                {"branch", wizard_runs::subnetUpToName},
                {"no-dns", wizard_runs::firewallUpToName}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        H2HPolicyWizard wizard(dialog_.get(), &keys);
        QObject::connect(&wizard, &H2HPolicyWizard::newpolicyAdded, dialog_->policyList(),
                         &ModernPoliciesTab::FillModernPoliciesTab);
        QObject::connect(&wizard, &H2HPolicyWizard::policiesChanged, dialog_->policyList(),
                         &ModernPoliciesTab::setModifyFlag);
        wizard.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&wizard));
        run.walk(wizard);
        ASSERT_EQ(wizard.currentId(), H2HPolicyWizard::kDescriptionPage);
        wizard_runs::name(wizard, run.name);
        wizard_runs::finish(wizard);
        ASSERT_FALSE(wizard.isVisible());
        made.push_back(dialog_->policyManager()->getUserPolicies().back());
    }
    EXPECT_EQ(made[0].PolicyType, policy::kPolicyHostToHost);
    EXPECT_EQ(made[1].PolicyType, policy::kPolicySubnetToSubnet);
    EXPECT_EQ(made[2].PolicyType, policy::kPolicyFirewall);
    clickOk();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_TRUE(notifier_.messages().isEmpty());
    EXPECT_EQ(bytesOf(storedUserList()), bytesOf(made));
}

TEST_F(ModernDialogOnToken, ImportedPoliciesAreWrittenToTheTokenAtOk) {
    storeUserList({userRecord(2, 2, "tunnel"), userRecord(1, 1, "ssh")});
    corvan::testing::TempFolder files("corvan-opx-sim");
    const QString file = QString::fromStdString((files / "mine.opx").string());
    ui::testbench::ScriptedFileChooser chooser;

    // Export the stored list, then replace it on the token.
    dialog_->showModernPolicyDialog(login_.get(), 1);
    const auto exported = dialog_->policyList()->shownUserPolicies();
    chooser.answerNext(file);
    QTest::mouseClick(dialog_->policyList()->exportButton(), Qt::LeftButton);
    ASSERT_EQ(notifier_.messages().size(), 1);
    ASSERT_EQ(notifier_.messages()[0].message.text, QStringLiteral("Create exported file successfully"));
    clickOk();
    storeUserList({userRecord(4, 1, "other")});

    // Import it into the next opening; Ok writes it back.
    dialog_->showModernPolicyDialog(login_.get(), 1);
    chooser.answerNext(file);
    notifier_.answerNext(QMessageBox::Yes);
    QTest::mouseClick(dialog_->policyList()->importButton(), Qt::LeftButton);
    EXPECT_EQ(notifier_.messages().size(), 2);
    EXPECT_TRUE(dialog_->policyList()->isModified());
    clickOk();
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_EQ(login_->writes, 2);
    // The ApplyTime-2 file comes back first, as it was exported.
    EXPECT_EQ(bytesOf(storedUserList()), bytesOf(exported));
}

}  // namespace
}  // namespace corvan::policy_editor
