// The main window opens the PIN change dialog from its Change PIN action and
// when the session core asks for a PIN change from the session thread: the
// dialog shows on the GUI thread and tells the core it takes the token.
#include <gtest/gtest.h>

#include <QAction>
#include <QEvent>
#include <QRadioButton>
#include <QTest>
#include <QThread>

#include <thread>

#include "client/core/session/login_context.h"
#include "client/ui/tests/window_fixture.h"
#include "client/ui/widgets/dlg_change_pin.h"

namespace corvan::ui {
namespace {

// Records the thread each show event of the watched widget came on.
class ShowWatcher final : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) shownOn.append(QThread::currentThread());
        return false;
    }
    QVector<QThread*> shownOn;
};

class ChangePinWindow : public testing::WindowFixture {
protected:
    DlgChangePIN& dialog() {
        DlgChangePIN* d = window().changePinDialog();
        // A User Security File: the dialog touches no token.
        d->setUsfOptionsReader([](std::string&, std::string& path) {
            path = "/nonexistent/user.usf";
            return true;
        });
        return *d;
    }

    // The dialog's rows come and go while it is shown; the offscreen plugin
    // cannot pass the changed size limits on.
    testbench::ExpectQtWarnings sizeHints_{QStringLiteral("propagateSizeHints")};
};

TEST_F(ChangePinWindow, ActionShowsTheDialogAndTakesTheToken) {
    DlgChangePIN& d = dialog();
    ASSERT_FALSE(d.isVisible());
    window().changePinAct->trigger();
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(d.changePinRadio()->isChecked());
    EXPECT_EQ(core().sessionStatus, client::kSessionTokenTaken);
    EXPECT_TRUE(notifier_.messages().isEmpty());
}

TEST_F(ChangePinWindow, CoreRequestFromTheSessionThreadShowsOnTheGuiThread) {
    DlgChangePIN& d = dialog();
    ShowWatcher watcher;
    d.installEventFilter(&watcher);
    std::thread session([this] { Q_EMIT core().showChangePINDialog(); });
    session.join();
    EXPECT_FALSE(d.isVisible()) << "queued to the GUI thread";
    QTRY_VERIFY_WITH_TIMEOUT(d.isVisible(), 5000);
    ASSERT_EQ(watcher.shownOn.size(), 1);
    EXPECT_EQ(watcher.shownOn[0], QThread::currentThread());
    EXPECT_EQ(core().sessionStatus, client::kSessionTokenTaken);
    d.removeEventFilter(&watcher);
}

}  // namespace
}  // namespace corvan::ui
