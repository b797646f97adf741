// The PIN change dialog with the real login objects: on simulated Tovi2 and
// Tovi3 tokens (the token simulator on threads of this process), each mode
// checked on the token afterwards, and on User Security Files built as the
// set-up tool builds them.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStringList>
#include <QTest>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/dlg_change_pin.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "crypto/crlib.h"
#include "sim/tovi3_card.h"
#include "token/memory_map.h"
#include "token/tests/sim_fixture.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/usf/login_type_usf.h"
#include "token/usf/usf_builder.h"

namespace corvan::ui {
namespace {

namespace fs = std::filesystem;

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
int len(const std::string& s) { return static_cast<int>(s.size()); }

enum Mode { kChangePin, kMasterPin, kSetPin };

// One step of a scenario: the mode, the first field and the new PIN, the
// boxes shown, and a check on the token afterwards.
struct Step {
    const char* what;
    Mode mode;
    std::string first;
    std::string fresh;
    QStringList messages;
    std::function<void()> check;
};

class ChangePinOnTokens : public token::testing::Tovi2Tokens {
protected:
    void SetUp() override {
        Tovi2Tokens::SetUp();
        crypto::CryptoHandle* probe = nullptr;
        if (crypto::crlib_create_handle(&probe, "vesk2fast") == crypto::CRLIB_NOT_INITIALISED) crypto::crlib_init();
        crypto::crlib_remove_handle(probe);
        dialog_ = std::make_unique<DlgChangePIN>();
        dialog_->setUsfOptionsReader([this](std::string&, std::string& path) {
            path = usfPath_;
            return !usfPath_.empty();
        });
    }
    void TearDown() override {
        dialog_.reset();
        token::Tovi3SetSettings(token::Tovi3Settings{});
        Tovi2Tokens::TearDown();
    }

    // Names the Tovi2 token at `index` and raises its forced-change flag.
    void prepareTovi2(int index, const std::string& name) {
        token::LoginTypeTovi2 t;
        ASSERT_EQ(t.OpenDevice(index), 0);
        ASSERT_EQ(t.VerifyUserPIN(u8(token::testing::kUserPin), 6), 0);
        ASSERT_EQ(t.VerifyMasterPIN(u8(token::testing::kMasterPin), 16), 0);
        ASSERT_EQ(t.SetModuleName(name.c_str()), 0);
        const std::uint8_t raised = 1;
        ASSERT_EQ(t.WriteMemory(token::kMemForcePinChange, 1, &raised), 0);
        t.CloseDevice();
    }
    // The forced-change flag of the token at `index`, read under `pin`.
    template <typename Login>
    int forcedFlag(int index, const std::string& pin) {
        Login t;
        if (t.OpenDevice(index) != 0 || t.VerifyUserPIN(u8(pin), len(pin)) != 0) return -1;
        std::uint8_t flag = 0xEE;
        const int rc = t.ReadMemory(token::kMemForcePinChange, 1, &flag);
        t.CloseDevice();
        return rc == 0 ? flag : -1;
    }
    template <typename Login>
    bool userPinIs(int index, const std::string& pin) {
        Login t;
        const bool ok = t.OpenDevice(index) == 0 && t.VerifyUserPIN(u8(pin), len(pin)) == 0;
        t.CloseDevice();
        return ok;
    }

    QStringList texts(int from = 0) const {
        QStringList out;
        const auto& all = notifier_.messages();
        for (int i = from; i < all.size(); ++i) out << all[i].message.title + QStringLiteral(": ") + all[i].message.text;
        return out;
    }
    void change(const std::string& first, const std::string& fresh) {
        dialog_->firstEdit()->setText(QString::fromStdString(first));
        dialog_->newEdit()->setText(QString::fromStdString(fresh));
        dialog_->confirmEdit()->setText(QString::fromStdString(fresh));
        QTest::mouseClick(dialog_->okButton(), Qt::LeftButton);
    }
    void run(const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            SCOPED_TRACE(s.what);
            dialog_->show();
            ASSERT_TRUE(dialog_->isVisible());
            QRadioButton* radios[] = {dialog_->changePinRadio(), dialog_->changeMasterRadio(), dialog_->setPinRadio()};
            QTest::mouseClick(radios[s.mode], Qt::LeftButton);
            const int before = static_cast<int>(notifier_.messages().size());
            change(s.first, s.fresh);
            EXPECT_EQ(texts(before), s.messages);
            // One token: hidden after every attempt, the fields emptied.
            EXPECT_FALSE(dialog_->isVisible());
            EXPECT_TRUE(dialog_->firstEdit()->text().isEmpty());
            EXPECT_TRUE(dialog_->newEdit()->text().isEmpty());
            if (s.check) s.check();
        }
    }

    std::string buildUsf(const std::string& name, const std::string& pin, token::UsfContents& contents) {
        const std::string file = (dir_ / name).string();
        for (std::size_t i = 0; i < 16; ++i) {
            contents.keyValue2[i] = static_cast<std::uint8_t>(0xA0 + i);
            contents.keyValue3[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
        }
        contents.moduleName = "HOME";
        std::string error;
        EXPECT_TRUE(token::buildUsf(file, pin, contents, error)) << error;
        return file;
    }
    // The key value of `slot` of the file opened under `pin`; empty when it
    // does not open.
    static std::array<std::uint8_t, 16> keyValue(const std::string& file, const std::string& pin, int slot) {
        std::array<std::uint8_t, 16> kv{};
        token::LoginTypeUSF usf;
        usf.SetFileName(file.c_str());
        if (usf.OpenDevice(0) != 0 || usf.VerifyUserPIN(u8(pin), len(pin)) != 0 || usf.GetKV(slot, kv.data()) != 0)
            kv.fill(0xEE);
        usf.CloseDevice();
        return kv;
    }

    testbench::ExpectQtWarnings sizeHints_{QStringLiteral("propagateSizeHints")};
    testbench::ScriptedNotifier notifier_;
    std::unique_ptr<DlgChangePIN> dialog_;
    std::string usfPath_;
};

const QString kInfoPinChanged = QStringLiteral("Info: PIN changed successfully.");

TEST_F(ChangePinOnTokens, Tovi2Modes) {
    attachTovi2();
    prepareTovi2(0, "Alice");
    using token::LoginTypeTovi2;
    const std::string user2 = "135790";
    const std::string master2 = "master-new-97531";
    const std::string user3 = "864200";
    run({
        {"change PIN", kChangePin, token::testing::kUserPin, user2, {kInfoPinChanged},
         [&] {
             EXPECT_TRUE(userPinIs<LoginTypeTovi2>(0, user2));
             EXPECT_EQ(forcedFlag<LoginTypeTovi2>(0, user2), 0);
         }},
        {"change the master PIN", kMasterPin, token::testing::kMasterPin, master2,
         {QStringLiteral("Info: Master PIN changed successfully.")},
         [&] {
             LoginTypeTovi2 t;
             ASSERT_EQ(t.OpenDevice(0), 0);
             EXPECT_EQ(t.VerifyMasterPIN(u8(master2), len(master2)), 0);
             t.CloseDevice();
         }},
        {"set PIN with a wrong master PIN", kSetPin, token::testing::kMasterPin, user3,
         {QStringLiteral("Error: Master PIN is incorrect.")},
         [&] { EXPECT_TRUE(userPinIs<LoginTypeTovi2>(0, user2)) << "the user PIN stays"; }},
        {"set PIN after the master PIN", kSetPin, master2, user3, {kInfoPinChanged},
         [&] { EXPECT_TRUE(userPinIs<LoginTypeTovi2>(0, user3)); }},
    });
}

TEST_F(ChangePinOnTokens, Tovi3Modes) {
    sim::Tovi3CardProfile profile;
    ASSERT_TRUE(token::testing::attachTovi3Card(control(), profile));
    using token::LoginTypeTovi3;
    {
        LoginTypeTovi3 t;
        ASSERT_EQ(t.OpenDevice(0), 0);
        ASSERT_EQ(t.VerifyUserPIN(u8(profile.userPin), len(profile.userPin)), 0);
        const std::uint8_t raised = 1;
        ASSERT_EQ(t.WriteMemory(token::kMemForcePinChange, 1, &raised), 0);
        t.CloseDevice();
    }
    const std::string user2 = "4321";
    const std::string puk2 = "11223344";
    const std::string user3 = "5678";
    run({
        {"change PIN", kChangePin, profile.userPin, user2, {kInfoPinChanged},
         [&] {
             EXPECT_TRUE(userPinIs<LoginTypeTovi3>(0, user2));
             EXPECT_EQ(forcedFlag<LoginTypeTovi3>(0, user2), 0);
         }},
        {"the token refuses the PUK change", kMasterPin, "00000000", puk2,
         {QStringLiteral("Error: Setting PUK PIN failed.")}, nullptr},
        {"change the PUK", kMasterPin, profile.userPuk, puk2, {QStringLiteral("Info: PUK PIN changed successfully.")},
         nullptr},
        {"set PIN after the new PUK", kSetPin, puk2, user3, {kInfoPinChanged},
         [&] { EXPECT_TRUE(userPinIs<LoginTypeTovi3>(0, user3)); }},
    });
    EXPECT_EQ(dialog_->moduleKind(), token::kKindTovi3);
}

TEST_F(ChangePinOnTokens, OnlyTheChosenOfTwoTokensOfOneName) {
    attachTovi2(0x0101, 1);
    attachTovi2(0x0101, 2);
    prepareTovi2(0, "Twin");
    prepareTovi2(1, "Twin");
    dialog_->show();
    ASSERT_EQ(dialog_->moduleCombo()->count(), 2);
    EXPECT_TRUE(dialog_->moduleCombo()->isVisible());
    dialog_->moduleCombo()->setCurrentIndex(1);
    change(token::testing::kUserPin, "975310");
    EXPECT_EQ(texts(), QStringList{kInfoPinChanged});
    EXPECT_TRUE(dialog_->isVisible()) << "two tokens: the dialog stays";
    EXPECT_TRUE(dialog_->firstEdit()->text().isEmpty());
    using token::LoginTypeTovi2;
    EXPECT_TRUE(userPinIs<LoginTypeTovi2>(1, "975310"));
    EXPECT_EQ(forcedFlag<LoginTypeTovi2>(1, "975310"), 0);
    EXPECT_TRUE(userPinIs<LoginTypeTovi2>(0, token::testing::kUserPin));
    EXPECT_EQ(forcedFlag<LoginTypeTovi2>(0, token::testing::kUserPin), 1);
}

TEST_F(ChangePinOnTokens, UsfChangeWritesTheNewFileBeside) {
    token::UsfContents contents;
    usfPath_ = buildUsf("user.usf", "97531", contents);
    dialog_->show();
    ASSERT_TRUE(dialog_->isVisible());
    EXPECT_TRUE(dialog_->usfMode());
    EXPECT_TRUE(dialog_->changePinRadio()->isChecked());
    EXPECT_FALSE(dialog_->changeMasterRadio()->isEnabled());
    EXPECT_FALSE(dialog_->setPinRadio()->isEnabled());
    EXPECT_FALSE(dialog_->moduleCombo()->isVisible());

    change("97531", "24680");
    EXPECT_EQ(texts(), QStringList{kInfoPinChanged}) << texts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(dialog_->isVisible());
    const std::string made = (dir_ / "New_user.usf").string();
    ASSERT_TRUE(fs::exists(made));
    EXPECT_EQ(keyValue(made, "24680", 2), contents.keyValue2);
    EXPECT_EQ(keyValue(made, "24680", 3), contents.keyValue3);
    // The old file is as it was.
    EXPECT_EQ(keyValue(usfPath_, "97531", 2), contents.keyValue2);
    // Nothing else is left in the folder.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) files += entry.path().extension() == ".usf" ? 1 : 0;
    EXPECT_EQ(files, 2);
}

TEST_F(ChangePinOnTokens, UsfPolicyRefusalWritesNoFile) {
    token::UsfContents contents;
    usfPath_ = buildUsf("policy.usf", "97531", contents);
    {
        token::LoginTypeUSF usf;
        usf.SetFileName(usfPath_.c_str());
        ASSERT_EQ(usf.OpenDevice(0), 0);
        ASSERT_EQ(usf.VerifyUserPIN(u8("97531"), 5), 0);
        const std::uint8_t policy[3] = {0, 0, 8};
        ASSERT_EQ(usf.SetPINPolicy(policy), 0);
        ASSERT_FALSE(usf.WriteHeader());
        usf.CloseDevice();
    }
    dialog_->show();
    change("97531", "Ab1!x");
    EXPECT_EQ(texts(), QStringList{QStringLiteral(
                           "Error: Setting User PIN failed.\nThe PIN you entered doesn't meet PIN policy "
                           "requirements.\nTry one that's longer(8 characters).")});
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_FALSE(fs::exists(dir_ / "New_policy.usf"));

    // A PIN the policy takes: the new file keeps the policy.
    change("97531", "Ab1!xyz9");
    EXPECT_EQ(texts(1), QStringList{kInfoPinChanged});
    const std::string made = (dir_ / "New_policy.usf").string();
    token::LoginTypeUSF usf;
    usf.SetFileName(made.c_str());
    ASSERT_EQ(usf.OpenDevice(0), 0);
    ASSERT_EQ(usf.VerifyUserPIN(u8("Ab1!xyz9"), 8), 0);
    std::uint8_t policy[3] = {};
    ASSERT_EQ(usf.GetPINPolicy(policy), 0);
    EXPECT_EQ(policy[2], 8);
    usf.CloseDevice();
}

}  // namespace
}  // namespace corvan::ui
