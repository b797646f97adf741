// The one-time-password hand-over across threads: a session-side thread
// raises the dialog, polls the buffer until the user's code is there, takes
// it and hides the dialog, as the authentication does.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <string>
#include <thread>

#include "client/ui/tests/window_fixture.h"
#include "client/ui/window/otp_dialog.h"

namespace corvan::ui {
namespace {

class OtpHandOver : public testing::WindowFixture {};

TEST_F(OtpHandOver, SessionThreadTakesTheTypedCode) {
    GClientBase& w = window();
    ScriptedCore& c = core();
    DlgEnterOtpCode* dialog = w.otpDialog();
    std::string got;
    std::atomic<bool> done{false};
    std::thread session([&] {
        Q_EMIT c.showOTPDialog();
        // Bounded poll: the test fails below rather than hanging.
        for (int i = 0; i < 20000 && c.otpBuffer.empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got = std::string(c.otpBuffer.take().view());
        Q_EMIT c.hideOTPDialog();
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 10000);
    QTest::keyClicks(dialog->codeEdit(), QStringLiteral("  815  "));
    QTest::mouseClick(dialog->okButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    session.join();
    EXPECT_EQ(got, "815");
    EXPECT_TRUE(c.otpBuffer.empty());
}

// The session's wait runs out: its hide closes the dialog without a code.
TEST_F(OtpHandOver, SessionHideClosesTheOpenDialog) {
    GClientBase& w = window();
    ScriptedCore& c = core();
    DlgEnterOtpCode* dialog = w.otpDialog();
    std::thread([&] { Q_EMIT c.showOTPDialog(); }).join();
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 10000);
    QTest::keyClicks(dialog->codeEdit(), QStringLiteral("12"));
    std::thread([&] { Q_EMIT c.hideOTPDialog(); }).join();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 10000);
    EXPECT_TRUE(dialog->codeEdit()->text().isEmpty());
    EXPECT_TRUE(c.otpBuffer.empty());
}

}  // namespace
}  // namespace corvan::ui
