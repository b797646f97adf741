// The tray icon and the log view's connection picture, driven by the core's
// changeClientTryIcon3 and the 500 ms showMovie tick; the log view's lines,
// administrator box and status row.
#include <gtest/gtest.h>

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>

#include <vector>

#include "client/ui/tests/window_fixture.h"
#include "client/ui/widgets/frame_movie.h"
#include "client/ui/window/view_log.h"

namespace corvan::ui {
namespace {

using testing::WindowFixture;

class TrayAndPictures : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        window().viewLog()->movieTimer().stop();  // the tests tick by hand
    }
};

TEST_F(TrayAndPictures, KindsSetTheTrayTheStateAndTheMovie) {
    struct Case {
        int kind;
        bool module;
        const char* tray;  // "movie": the movie's frames
        std::uint16_t state;
        bool movie;
    };
    const Case cases[] = {
        {0, false, ":/Images/STT_LoginSucc.png", kConnected, false},
        {1, false, ":/Images/STT_LoginFail.png", kLoginFailed, false},
        {2, false, "movie", kConnectingFirst, true},
        {3, false, ":/Images/STT_LoginSucc.png", kConnected, false},
        {0, true, ":/Images/STT_LoginSucc.png", kModuleLogin, false},
        {1, true, ":/Images/STT_LoginFail.png", kModuleLogin, false},
        {2, true, "movie", kModuleLogin, true},
        {3, true, ":/Images/STT_LoginSucc.png", kModuleLogin, false},
    };
    GClientBase& w = window();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " module " << c.module);
        // From a state that differs in every column.
        core().moduleLogin = false;
        w.changeClientTryIcon(c.movie ? 1 : 2);
        core().moduleLogin = c.module;
        Q_EMIT core().changeClientTryIcon3(c.kind);
        EXPECT_EQ(w.trayPicture(), QString::fromLatin1(c.tray));
        EXPECT_EQ(w.viewLog()->connectionState(), c.state);
        EXPECT_EQ(w.trayMovie()->state() == QMovie::Running, c.movie);
        // Any other kind changes nothing.
        for (int other : {4, 9, -1}) {
            Q_EMIT core().changeClientTryIcon3(other);
            EXPECT_EQ(w.trayPicture(), QString::fromLatin1(c.tray));
            EXPECT_EQ(w.viewLog()->connectionState(), c.state);
            EXPECT_EQ(w.trayMovie()->state() == QMovie::Running, c.movie);
        }
    }
}

TEST_F(TrayAndPictures, MovieFramesBecomeTheTrayIcon) {
    GClientBase& w = window();
    QSignalSpy frames(w.trayMovie(), &FrameMovie::frameChanged);
    Q_EMIT core().changeClientTryIcon3(2);
    // The first frame comes with the start, the next from the movie's timer.
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 2, 5000);
    const QImage shown = w.trayIcon()->icon().pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage frame = w.trayMovie()->currentPixmap().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(shown, frame);
    Q_EMIT core().changeClientTryIcon3(0);
    EXPECT_EQ(w.trayMovie()->state(), QMovie::NotRunning);
}

TEST_F(TrayAndPictures, EachTickDrawsTheStateAndMovesIt) {
    const char* kOrange = "font:bold;color:rgb(255,120,0);";
    const char* kUnchanged = "unchanged";
    struct Case {
        std::uint16_t state;
        bool module;
        const char* picture;  // "" : nothing drawn
        const char* style;
        std::uint16_t next;
    };
    const Case cases[] = {
        {0, false, ":/Images/NoConnection.png", "font:bold;color:black;", 0},
        {0, true, ":/Images/connectionStablishModule.png", kUnchanged, 0},
        {1, false, ":/Images/TryConnect1.png", kOrange, 2},
        {2, false, ":/Images/TryConnect2.png", kOrange, 3},
        {3, false, ":/Images/TryConnect3.png", kOrange, 4},
        {4, false, ":/Images/TryConnect4.png", kOrange, 1},
        {5, false, ":/Images/ConnectionFail.png", "font:bold;color:red;", 5},
        {6, false, ":/Images/connectionStablish.png", "font:bold;color:green;", 6},
        {7, false, ":/Images/connectionStablishModule.png", kUnchanged, 7},
        {8, false, "", kUnchanged, 8},
    };
    GClientViewLog* view = window().viewLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.state << " module " << c.module);
        core().moduleLogin = c.module;
        view->serverLabel()->setStyleSheet(QStringLiteral("color:purple;"));
        view->connectionLabel()->clear();
        view->setConnectionState(6);
        view->showMovie();  // something else drawn first
        view->serverLabel()->setStyleSheet(QStringLiteral("color:purple;"));
        view->setConnectionState(c.state);
        view->showMovie();
        if (*c.picture) {
            EXPECT_EQ(view->connectionPicture(), QString::fromLatin1(c.picture));
            EXPECT_FALSE(view->connectionLabel()->pixmap(Qt::ReturnByValue).isNull());
        } else {
            EXPECT_EQ(view->connectionPicture(), QStringLiteral(":/Images/connectionStablish.png"));
        }
        const QString style = c.style == kUnchanged ? QStringLiteral("color:purple;") : QString::fromLatin1(c.style);
        EXPECT_EQ(view->serverLabel()->styleSheet(), style);
        EXPECT_EQ(view->connectionState(), c.next);
    }
}

TEST_F(TrayAndPictures, ConnectingThenConnectedWithinOneTickEndsConnected) {
    GClientViewLog* view = window().viewLog();
    EXPECT_EQ(view->movieTimer().interval(), 500);
    Q_EMIT core().changeClientTryIcon3(2);
    Q_EMIT core().changeClientTryIcon3(0);
    view->showMovie();
    EXPECT_EQ(view->connectionPicture(), QStringLiteral(":/Images/connectionStablish.png"));
    view->showMovie();
    EXPECT_EQ(view->connectionState(), kConnected);
}

TEST_F(TrayAndPictures, TheTimerCyclesThePhases) {
    GClientViewLog* view = window().viewLog();
    Q_EMIT core().changeClientTryIcon3(2);
    view->movieTimer().start(10);
    QTRY_VERIFY_WITH_TIMEOUT(view->connectionPicture() == QStringLiteral(":/Images/TryConnect4.png"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(view->connectionPicture() == QStringLiteral(":/Images/TryConnect1.png"), 5000);
}

TEST_F(TrayAndPictures, TheWindowOpensOnTheNotConnectedPictureWithTheFailedTray) {
    // Drawn by the construction itself: the fixture stopped the timer before
    // its first tick.
    GClientBase& w = window();
    EXPECT_EQ(w.viewLog()->connectionPicture(), QStringLiteral(":/Images/NoConnection.png"));
    EXPECT_FALSE(w.viewLog()->connectionLabel()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(w.trayPicture(), QStringLiteral(":/Images/STT_LoginFail.png"));
}

// The round pictures keep their shape in the wide label: as high as the
// label, as wide as they are high, not stretched to its width.
TEST_F(TrayAndPictures, TheConnectionPictureKeepsItsAspectRatio) {
    GClientViewLog* view = window().viewLog();
    const QSize box = view->connectionLabel()->size();
    EXPECT_EQ(box, QSize(250, 40));
    EXPECT_FALSE(view->connectionLabel()->hasScaledContents());
    for (std::uint16_t state : {kNoConnection, kConnectingFirst, kLoginFailed, kConnected, kModuleLogin}) {
        SCOPED_TRACE(state);
        view->setConnectionState(state);
        view->showMovie();
        const QSize source = QPixmap(view->connectionPicture()).size();
        ASSERT_FALSE(source.isEmpty());
        const QSize shown = view->connectionLabel()->pixmap(Qt::ReturnByValue).size();
        EXPECT_EQ(shown, source.scaled(box, Qt::KeepAspectRatio));
        EXPECT_EQ(shown.height(), box.height());
    }
}

// Every way a session ends leaves the picture of that end, never the
// connecting cycle: the core's own kinds where its road reports one, the
// failed picture where the thread ends on a road that reports none.
TEST_F(TrayAndPictures, EachWayASessionEndsLeavesItsPicture) {
    const char* kFailed = ":/Images/ConnectionFail.png";
    struct Case {
        const char* end;
        std::vector<int> kinds;  // what the core reports, in order, before its thread ends
        bool module;
        const char* tray;
        const char* picture;
        const char* style;  // the server address's
    };
    const Case cases[] = {
        {"logout after a connection", {2, 0, 1}, false, ":/Images/STT_LoginFail.png", kFailed, "font:bold;color:red;"},
        {"server refuses the login", {2, 1}, false, ":/Images/STT_LoginFail.png", kFailed, "font:bold;color:red;"},
        {"server forces a PIN change", {2}, false, ":/Images/STT_LoginFail.png", kFailed, "font:bold;color:red;"},
        {"card stops the login", {}, false, ":/Images/STT_LoginFail.png", kFailed, "font:bold;color:red;"},
        {"host-to-host session ready", {2, 0}, true, ":/Images/STT_LoginSucc.png",
         ":/Images/connectionStablishModule.png", "unchanged"},
        {"host-to-host session stops early", {2}, true, ":/Images/STT_LoginFail.png",
         ":/Images/connectionStablishModule.png", "unchanged"},
        {"connected session's thread ends", {2, 0}, false, ":/Images/STT_LoginFail.png", kFailed,
         "font:bold;color:red;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        window_.reset();
        GClientBase& w = window();
        GClientViewLog* view = w.viewLog();
        view->movieTimer().stop();
        // The previous session was still connecting when this one began,
        // as when the card stops a login after a forced change.
        Q_EMIT core().changeClientTryIcon3(2);
        core().moduleLogin = c.module;
        for (int kind : c.kinds) Q_EMIT core().changeClientTryIcon3(kind);
        view->showMovie();
        view->serverLabel()->setStyleSheet(QStringLiteral("unchanged"));
        Q_EMIT core().sessionFinished();
        for (int tick = 0; tick < 5; ++tick) view->showMovie();
        EXPECT_EQ(w.trayPicture(), QString::fromLatin1(c.tray));
        EXPECT_EQ(w.trayMovie()->state(), QMovie::NotRunning);
        EXPECT_EQ(view->connectionPicture(), QString::fromLatin1(c.picture));
        EXPECT_EQ(view->serverLabel()->styleSheet(), QString::fromLatin1(c.style));
    }
}

// A logout the service does not answer reports nothing to the window
// before the session's thread ends: the end itself shows no session is left
// (the failed picture, Login enabled, Logout disabled), so no Logout can
// cancel a chain that has ended. The administrator's message box goes with
// every ended session, its end reported or not, so nothing is sent through
// a session that is gone. The end of a session that a new login has
// replaced, and the end of an established host-to-host session, change
// nothing.
TEST_F(TrayAndPictures, ASessionThatEndsUnreportedShowsItEnded) {
    struct Case {
        const char* what;
        bool module;
        bool newSessionRunning;
        bool reported;  // the failed picture and Login shown before the thread ends
        bool endedShown;
    };
    const Case cases[] = {
        {"logout the service did not answer", false, false, false, true},
        {"end reported without hiding the box", false, false, true, true},
        {"a new login already runs", false, true, false, false},
        {"established host-to-host session", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window_.reset();
        GClientBase& w = window();
        GClientViewLog* view = w.viewLog();
        view->movieTimer().stop();
        core().moduleLogin = c.module;
        // A manager's login, connecting, connected.
        view->setIsManagerLoginState(true);
        Q_EMIT core().changeLoginActStatus3(false, true, 2);
        Q_EMIT core().changeClientTryIcon3(2);
        Q_EMIT core().changeClientTryIcon3(0);
        Q_EMIT core().changeLoginActStatus3(true, true, c.module ? 3 : 4);
        Q_EMIT core().okToShowMsgGroup();
        ASSERT_TRUE(w.logoutAct->isEnabled());
        ASSERT_TRUE(view->messageBox()->isVisible());
        if (c.reported) {
            Q_EMIT core().changeClientTryIcon3(1);
            Q_EMIT core().changeLoginActStatus3(true, false, 2);
        }
        core().running = c.newSessionRunning;
        Q_EMIT core().sessionFinished();
        EXPECT_EQ(view->messageBox()->isVisible(), !c.endedShown);
        EXPECT_EQ(view->messageField()->isEnabled(), !c.endedShown);
        for (int tick = 0; tick < 5; ++tick) w.viewLog()->showMovie();
        EXPECT_EQ(w.trayPicture(), c.endedShown ? QStringLiteral(":/Images/STT_LoginFail.png")
                                                : QStringLiteral(":/Images/STT_LoginSucc.png"));
        EXPECT_EQ(w.loginAct->isEnabled(), c.endedShown);
        EXPECT_EQ(w.logoutAct->isEnabled(), !c.endedShown);
        EXPECT_EQ(w.logoutAct->text(), QStringLiteral("Log&out"));
        if (c.endedShown) {
            EXPECT_EQ(w.viewLog()->connectionPicture(), QStringLiteral(":/Images/ConnectionFail.png"));
        }
    }
}

class LogView : public WindowFixture {
protected:
    GClientViewLog* view() { return window().viewLog(); }
    void managerLogin() {
        view()->setIsManagerLoginState(true);
        Q_EMIT core().okToShowMsgGroup();
    }
};

TEST_F(LogView, LinesShownOnlyWhenViewable) {
    view()->addLog(QStringLiteral("never"), Qt::red, false);
    view()->addLog(QStringLiteral("first"), Qt::red);
    view()->addLog(QStringLiteral("second"));
    EXPECT_EQ(view()->textArea()->toPlainText(), QStringLiteral("first\nsecond"));
    EXPECT_TRUE(view()->textArea()->isReadOnly());
}

TEST_F(LogView, AdministratorBoxOnlyForAManagerLogin) {
    EXPECT_FALSE(view()->messageBox()->isVisible());
    EXPECT_FALSE(view()->messageField()->isEnabled());
    Q_EMIT core().okToShowMsgGroup();
    EXPECT_FALSE(view()->messageBox()->isVisible());
    EXPECT_FALSE(view()->messageField()->isEnabled());
    view()->messageField()->setText(QStringLiteral("left over"));
    managerLogin();
    EXPECT_TRUE(view()->messageBox()->isVisible());
    EXPECT_TRUE(view()->messageField()->isEnabled());
    EXPECT_TRUE(view()->messageField()->text().isEmpty());
    Q_EMIT core().hideAdmininstratorBox();
    EXPECT_FALSE(view()->messageBox()->isVisible());
    EXPECT_FALSE(view()->messageField()->isEnabled());
}

TEST_F(LogView, LongMessageIsSentAsItsFirstHundredCharacters) {
    managerLogin();
    QString text;
    for (int i = 0; i < 150; ++i) text.append(QChar('a' + i % 26));
    view()->messageField()->setText(text);
    QTest::keyClick(view()->messageField(), Qt::Key_Return);
    ASSERT_EQ(core().adminMessages.size(), 1);
    EXPECT_EQ(core().adminMessages[0].text, text.left(100));
    EXPECT_EQ(core().adminMessages[0].length, 100);
    EXPECT_TRUE(view()->messageField()->text().isEmpty());
    EXPECT_EQ(view()->textArea()->toPlainText(), QStringLiteral("Message: ") + text.left(100));
    EXPECT_NE(view()->textArea()->toHtml().indexOf(QStringLiteral("#008000")), -1);  // green
    EXPECT_TRUE(notifier_.messages().isEmpty());

    // Typing past the limit cuts the field at the next key; Send sends it.
    view()->messageField()->setText(text);
    QTest::keyClick(view()->messageField(), Qt::Key_Shift);
    EXPECT_EQ(view()->messageField()->text().size(), 100);
    view()->sendButton()->click();
    ASSERT_EQ(core().adminMessages.size(), 2);
    EXPECT_EQ(core().adminMessages[1].text, text.left(100));
}

TEST_F(LogView, EnterOnAnEmptyFieldShowsTheBoxAndSendsNothing) {
    managerLogin();
    QTest::keyClick(view()->messageField(), Qt::Key_Enter);
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.kind, MessageKind::Critical);
    EXPECT_EQ(notifier_.messages()[0].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notifier_.messages()[0].message.text, QStringLiteral("Message field can not be null.\nPlease fill it first"));
    EXPECT_TRUE(core().adminMessages.isEmpty());
    EXPECT_TRUE(view()->textArea()->toPlainText().isEmpty());
}

TEST_F(LogView, StatusRowShowsServerAndUser) {
    Q_EMIT core().sendServerIPAddrANDPortToGClientViewLog(QStringLiteral("10.1.2.3"), QStringLiteral("alice"));
    EXPECT_EQ(view()->serverLabel()->text(), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(view()->userLabel()->text(), QStringLiteral("alice"));
    EXPECT_EQ(view()->userLabel()->styleSheet(), QStringLiteral("color:rgb(33,98,250);"));
    EXPECT_EQ(view()->connectionLabel()->size(), QSize(250, 40));
}

}  // namespace
}  // namespace corvan::ui
