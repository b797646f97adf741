// The token PIN dialog on a simulated Tovi2 token (the token simulator on
// threads of this process) with the real login objects: the typed PIN and
// the saved PIN verified on the token, the refusal of a wrong PIN.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QVector>

#include <memory>
#include <string>

#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "platform/registry.h"
#include "token/tests/sim_fixture.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"

namespace corvan::ui {
namespace {

const client::settings::SavedPinKey kKey = [] {
    client::settings::SavedPinKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x30 + i);
    return k;
}();

class PinDialogOnToken : public token::testing::Tovi2Tokens {
protected:
    void SetUp() override {
        Tovi2Tokens::SetUp();
        platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
        attachTovi2();
        dialog_ = std::make_unique<GDlgEnterPIN>();
        dialog_->setSavedPinKey(kKey);
        QObject::connect(dialog_.get(), &GDlgEnterPIN::toviLogined, [this](token::LoginType* m) { logined_.append(m); });
    }
    void TearDown() override {
        dialog_.reset();
        platform::installProcessRegistry(nullptr);
        Tovi2Tokens::TearDown();
    }
    static const std::uint8_t* u8(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

    testbench::ScriptedNotifier notifier_;
    std::unique_ptr<GDlgEnterPIN> dialog_;
    QVector<token::LoginType*> logined_;
};

TEST_F(PinDialogOnToken, TypedPinWrongThenRight) {
    dialog_->show(0);
    ASSERT_TRUE(dialog_->isVisible());
    QTest::keyClicks(dialog_->pinEdit(), QStringLiteral("999999"));
    QTest::mouseClick(dialog_->okButton(), Qt::LeftButton);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Login Error"));
    EXPECT_TRUE(logined_.isEmpty());
    EXPECT_TRUE(dialog_->isVisible());

    QTest::keyClicks(dialog_->pinEdit(), QString::fromLatin1(token::testing::kUserPin));
    QTest::mouseClick(dialog_->okButton(), Qt::LeftButton);
    ASSERT_EQ(logined_.size(), 1);
    EXPECT_EQ(logined_[0]->GetType(), token::kKindTovi2);
    EXPECT_EQ(logined_[0]->CheckModulePresence(), 0);  // handed out open
    EXPECT_EQ(dialog_->handedOut(0).get(), logined_[0]);
    EXPECT_FALSE(dialog_->isVisible());
}

TEST_F(PinDialogOnToken, SavedPinLogsInWithoutTheDialog) {
    {
        token::LoginTypeTovi2 t;
        ASSERT_EQ(t.OpenDevice(0), 0);
        ASSERT_EQ(t.VerifyUserPIN(u8(token::testing::kUserPin), 6), 0);
        ASSERT_EQ(t.VerifyMasterPIN(u8(token::testing::kMasterPin), 16), 0);
        ASSERT_EQ(t.SavePIN(u8(token::testing::kUserPin), 6, kKey.data()), 0);
        t.CloseDevice();
    }
    dialog_->show(0);
    EXPECT_EQ(logined_.size(), 1);
    EXPECT_FALSE(dialog_->isVisible());
    EXPECT_TRUE(notifier_.messages().isEmpty());

    // Another installation key: refused, and the dialog asks for the PIN.
    auto wrong = kKey;
    wrong[0] ^= 1;
    dialog_->setSavedPinKey(wrong);
    dialog_->show(0);
    EXPECT_EQ(logined_.size(), 1);
    EXPECT_TRUE(dialog_->isVisible());
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.text,
              QStringLiteral("The saved PIN is incorrect.\nRepeated failure may lock the token."));
}

}  // namespace
}  // namespace corvan::ui
