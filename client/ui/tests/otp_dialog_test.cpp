// The one-time-password dialog: what OK, Cancel, Escape and the close button
// leave in the hand-over buffer, and how the core's show and hide reach it.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <string>

#include "client/core/session/login_context.h"
#include "client/ui/testbench/testbench.h"
#include "client/ui/tests/window_fixture.h"
#include "client/ui/window/otp_dialog.h"

namespace corvan::ui {
namespace {

std::string taken(client::OtpCodeBuffer& buffer) { return std::string(buffer.take().view()); }

class OtpDialog : public ::testing::Test {
protected:
    testbench::ScriptedNotifier notifier_;
    client::OtpCodeBuffer buffer_;
    DlgEnterOtpCode dialog_{buffer_};
};

TEST_F(OtpDialog, TextsAndField) {
    EXPECT_EQ(dialog_.windowTitle(), QStringLiteral("One Time Password"));
    EXPECT_EQ(dialog_.textLabel()->text(), QStringLiteral(" A one time password has been sent \n to your mobile."));
    EXPECT_EQ(dialog_.codeEdit()->maxLength(), 16);
    EXPECT_EQ(dialog_.codeEdit()->placeholderText(), QStringLiteral("OTP Code"));
    EXPECT_EQ(dialog_.codeEdit()->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(dialog_.okButton()->isDefault());
    EXPECT_TRUE(dialog_.isModal());
    EXPECT_FALSE(dialog_.pictureLabel()->pixmap(Qt::ReturnByValue).isNull());
}

// OK with a typed code: stored without the surrounding blanks, the dialog
// hides and the field is emptied. Blanks only are typed text: they store an
// empty code (the session then waits on).
TEST_F(OtpDialog, OkStoresTheTrimmedCode) {
    struct Case {
        const char* typed;
        const char* stored;
    };
    const Case cases[] = {{"  123  ", "123"}, {"4711", "4711"}, {"   ", ""}, {"\t12 34 ", "12 34"}, {"-1", "-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        buffer_.set("stale");
        dialog_.showOTPDialog();
        QTest::keyClicks(dialog_.codeEdit(), QString::fromLatin1(c.typed));
        QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
        EXPECT_FALSE(dialog_.isVisible());
        EXPECT_EQ(taken(buffer_), c.stored);
        EXPECT_TRUE(dialog_.codeEdit()->text().isEmpty());
    }
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(OtpDialog, EmptyFieldIsRefusedAndTheDialogStays) {
    dialog_.showOTPDialog();
    QTest::mouseClick(dialog_.okButton(), Qt::LeftButton);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.kind, MessageKind::Critical);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notifier_.messages()[0].message.text, QStringLiteral("Please Enter OTP Code and Press Ok."));
    EXPECT_TRUE(dialog_.isVisible());
    EXPECT_TRUE(buffer_.empty());
}

// Cancel, Escape and the close button all store the cancel mark, whatever
// was typed, and empty the field.
TEST_F(OtpDialog, CancelEscapeAndCloseStoreTheCancelMark) {
    const std::function<void()> ways[] = {
        [&] { QTest::mouseClick(dialog_.cancelButton(), Qt::LeftButton); },
        [&] { QTest::keyClick(dialog_.codeEdit(), Qt::Key_Escape); },
        [&] { dialog_.close(); },
    };
    for (const auto& cancel : ways) {
        dialog_.showOTPDialog();
        QTest::keyClicks(dialog_.codeEdit(), QStringLiteral("999"));
        cancel();
        EXPECT_FALSE(dialog_.isVisible());
        EXPECT_EQ(taken(buffer_), client::OtpCodeBuffer::kCancelled);
        EXPECT_TRUE(dialog_.codeEdit()->text().isEmpty());
    }
}

TEST_F(OtpDialog, SecondShowEmptiesTheFieldAndHideLeavesTheBufferAlone) {
    dialog_.showOTPDialog();
    QTest::keyClicks(dialog_.codeEdit(), QStringLiteral("12"));
    dialog_.showOTPDialog();
    EXPECT_TRUE(dialog_.isVisible());
    EXPECT_TRUE(dialog_.codeEdit()->text().isEmpty());
    QTest::keyClicks(dialog_.codeEdit(), QStringLiteral("34"));
    dialog_.hideOTPDialog();
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_TRUE(dialog_.codeEdit()->text().isEmpty());
    EXPECT_TRUE(buffer_.empty());  // the session's wait ran out: nothing is stored
}

// The main window builds the dialog on its core's buffer and connects the
// core's show and hide to it.
class OtpDialogInWindow : public testing::WindowFixture {};

TEST_F(OtpDialogInWindow, CoreShowAndHideReachTheDialog) {
    DlgEnterOtpCode* dialog = window().otpDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parentWidget(), &window());
    Q_EMIT core().showOTPDialog();
    EXPECT_TRUE(dialog->isVisible());
    QTest::keyClicks(dialog->codeEdit(), QStringLiteral(" 55 "));
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    EXPECT_EQ(taken(core().otpBuffer), "55");
    Q_EMIT core().showOTPDialog();
    Q_EMIT core().hideOTPDialog();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(core().otpBuffer.empty());
}

}  // namespace
}  // namespace corvan::ui
