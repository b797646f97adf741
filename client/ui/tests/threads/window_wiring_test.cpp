// The main window's wiring table and its slots, on a scripted core and a
// recording set of the settings, diagnostics and policy-editor dialogs. The
// core's signals are emitted from a worker thread, as the core emits them.
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "client/core/net/service_mailbox.h"
#include "client/core/session/login_context.h"
#include "client/core/settings/registry_settings.h"
#include "client/ui/tests/window_fixture.h"
#include "client/ui/widgets/about_dialog.h"
#include "client/ui/widgets/dlg_change_pin.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "client/ui/widgets/thread_message_box.h"
#include "client/ui/window/dlg_login.h"
#include "client/ui/window/otp_dialog.h"
#include "client/ui/window/view_log.h"
#include "client/ui/window/window_dialogs.h"
#include "common/ipc_block.h"
#include "platform/shared_section.h"
#include "testsupport/private_instance.h"

namespace corvan::ui {
namespace {

using testing::WindowFixture;
using Dialog = WindowDialogs::Dialog;

// Records what the window asks of the set; its rows record what reaches
// the dialogs they would connect.
class RecordingDialogs final : public WindowDialogs {
public:
    void create(Dialog dialog, QWidget* window) override {
        created.push_back(dialog);
        parents.push_back(window);
    }
    void connectRow(int row, const WindowParts& parts) override {
        rows.push_back(row);
        auto hit = [this, row] { reached.push_back(row); };
        switch (row) {
            case 6:
                QObject::connect(parts.moduleConvertorAct, &QAction::triggered, parts.window, hit);
                break;
            case 24:
                // The PIN dialog is still shown when the settings open: it
                // hides on the next connection (row 25).
                QObject::connect(parts.enterPin, &GDlgEnterPIN::toviLogined, parts.window,
                                 [this, pin = parts.enterPin](token::LoginType*) {
                                     reached.push_back(24);
                                     pinShownAtSettings = pin->isVisible();
                                 });
                break;
            case 26:
                QObject::connect(parts.enterPin, &GDlgEnterPIN::adminLoginSIG, parts.window, hit);
                break;
            case 29:
                QObject::connect(parts.optionsAct, &QAction::triggered, parts.window, hit);
                break;
            case 34:
                QObject::connect(parts.techReportAct, &QAction::triggered, parts.window, hit);
                break;
            case 35:
                QObject::connect(parts.diagnoseAct, &QAction::triggered, parts.window, hit);
                break;
            case 36:
                QObject::connect(parts.serverAccessPoliciesAct, &QAction::triggered, parts.window, hit);
                break;
            case 42:
                QObject::connect(parts.core, &SessionCore::changeLoginStatusSig, parts.window, [this](bool on) {
                    reached.push_back(42);
                    loginStatus = on;
                });
                break;
            default:
                break;
        }
    }
    void showModernPolicies(token::LoginType* login) override { modernPolicyLogins.push_back(login); }
    void showNetworkSettings(token::LoginType* login) override { settingsLogins.push_back(login); }

    std::vector<Dialog> created;
    std::vector<QWidget*> parents;
    std::vector<int> rows;
    std::vector<int> reached;
    std::vector<token::LoginType*> modernPolicyLogins;
    std::vector<token::LoginType*> settingsLogins;
    bool pinShownAtSettings = false;
    bool loginStatus = false;
};

class WindowWiring : public WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        window_ = std::make_unique<GClientBase>(ScriptedCore::factory(), [this] {
            auto set = std::make_unique<RecordingDialogs>();
            dialogs_ = set.get();
            return set;
        });
        window_->overrideTrayAvailable(false);
        // Exit must never end the test process.
        window_->setStuckSessionExit([this] { ++stuckExits_; });
    }
    // The core's signal, emitted on a worker thread.
    static void fromWorker(const std::function<void()>& emitIt) {
        std::unique_ptr<QThread> worker(QThread::create(emitIt));
        worker->start();
        worker->wait();
    }
    static std::string connectionMark() {
        client::settings::RegistrySettings registry;
        return registry.readValue(client::settings::keys::kManagerConnectionStatus, client::settings::keys::kStatus);
    }

    // Dialogs shown on the offscreen platform.
    testbench::ExpectQtWarnings sizeHints_{QStringLiteral("propagateSizeHints")};
    RecordingDialogs* dialogs_ = nullptr;
    int stuckExits_ = 0;
};

TEST_F(WindowWiring, DialogsAreBuiltInOrderAndTheSetMakesItsRowsInTableOrder) {
    GClientBase& w = window();
    const std::vector<Dialog> order{Dialog::kNetworkSettings, Dialog::kOptions,         Dialog::kTechReport,
                                    Dialog::kDiagnostics,     Dialog::kModuleConvertor, Dialog::kModernPolicy,
                                    Dialog::kAccessControl};
    EXPECT_EQ(dialogs_->created, order);
    for (QWidget* parent : dialogs_->parents) EXPECT_EQ(parent, &w);
    EXPECT_EQ(dialogs_->rows, std::vector<int>(WindowDialogs::kSetRows.begin(), WindowDialogs::kSetRows.end()));
    EXPECT_EQ(w.dialogs(), dialogs_);
}

// Rows whose sender is an action: trigger it, see the receiver act.
TEST_F(WindowWiring, ActionRows) {
    GClientBase& w = window();
    testbench::RecordingHelpViewer help;
    struct Case {
        int row;
        std::function<QAction*()> action;
        std::function<bool()> acted;
    };
    const std::vector<Case> cases{
        {2, [&] { w.logoutAct->setEnabled(true); return w.logoutAct; },
         [&] { return core().cancels.contains(2); }},
        {4, [&] { w.hide(); return w.viewLogAct; }, [&] { return w.isVisible(); }},
        {6, [&] { return w.moduleConvertorAct; }, [&] { return dialogs_->reached.back() == 6; }},
        {7, [&] { return w.modernPolicyAct; },
         [&] { return dialogs_->modernPolicyLogins == std::vector<token::LoginType*>{w.loginType.load()}; }},
        {29, [&] { return w.optionsAct; }, [&] { return dialogs_->reached.back() == 29; }},
        {30, [&] { w.viewLog()->textArea()->setPlainText(QStringLiteral("old")); return w.clearLogAct; },
         [&] { return w.viewLog()->textArea()->toPlainText().isEmpty(); }},
        {32, [&] { return w.helpAct; }, [&] { return help.files().size() == 1; }},
        {33, [&] { return w.aboutAct; }, [&] { return w.aboutDialog()->isVisible(); }},
        {34, [&] { return w.techReportAct; }, [&] { return dialogs_->reached.back() == 34; }},
        {35, [&] { return w.diagnoseAct; }, [&] { return dialogs_->reached.back() == 35; }},
        {36, [&] { w.serverAccessPoliciesAct->setEnabled(true); return w.serverAccessPoliciesAct; },
         [&] { return dialogs_->reached.back() == 36; }},
    };
    for (const Case& c : cases) {
        QAction* action = c.action();
        action->trigger();
        EXPECT_TRUE(c.acted()) << "row " << c.row;
    }
}

// Rows 27 and 28: the dialog shows, then its fields are emptied.
TEST_F(WindowWiring, ChangePinShowsThenClears) {
    GClientBase& w = window();
    std::vector<std::string> order;
    DlgChangePIN* dialog = w.changePinDialog();
    QObject::connect(w.changePinAct, &QAction::triggered, dialog, [&] { order.push_back("after"); });
    w.changePinAct->trigger();
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_EQ(order, std::vector<std::string>{"after"});
    for (QLineEdit* field : dialog->findChildren<QLineEdit*>()) EXPECT_TRUE(field->text().isEmpty());
}

// The core's rows, emitted from a worker thread; each reaches its receiver
// on the GUI thread.
TEST_F(WindowWiring, CoreRowsFromAWorkerThread) {
    GClientBase& w = window();
    ScriptedCore& c = core();
    QSignalSpy manager(&c, &SessionCore::isManagerUser);
    struct Case {
        int row;
        std::function<void()> emitIt;
        std::function<bool()> acted;
    };
    token::LoginType* login = w.loginType.load();
    w.viewLog()->setIsManagerLoginState(true);
    const std::vector<Case> cases{
        {12, [&] { Q_EMIT c.SystemConnected(login); }, [] { return connectionMark() == "Login"; }},
        {13, [&] { Q_EMIT c.SetLogoutOnRegistry(); }, [] { return connectionMark() == "Logout"; }},
        {14, [&] { Q_EMIT c.showModuleName(QStringLiteral("Token"), QStringLiteral("attached"), 10); },
         [&] { return w.viewLog()->textArea()->toPlainText().contains(QStringLiteral("Token: attached")); }},
        {15, [&] { Q_EMIT c.changeClientTryIcon3(kTrayConnected); },
         [&] { return w.trayPicture() == QStringLiteral(":/Images/STT_LoginSucc.png"); }},
        {16, [&] { Q_EMIT c.changeLoginActStatus3(true, true, 2); }, [&] { return w.logoutAct->isEnabled(); }},
        {17, [&] { Q_EMIT c.okToShowMsgGroup(); }, [&] { return w.viewLog()->messageBox()->isVisibleTo(&w); }},
        {18, [&] { Q_EMIT c.sendServerIPAddrANDPortToGClientViewLog(QStringLiteral("10.1.2.3"), QStringLiteral("ann")); },
         [&] { return w.viewLog()->serverLabel()->text().contains(QStringLiteral("10.1.2.3")); }},
        {19, [&] { Q_EMIT c.hideAdmininstratorBox(); }, [&] { return !w.viewLog()->messageBox()->isVisibleTo(&w); }},
        {20, [&] { Q_EMIT c.showMessageLog(QStringLiteral("from the core"), QColor(Qt::black)); },
         [&] { return !notifier_.messages().isEmpty() && notifier_.messages().back().message.text == QStringLiteral("from the core"); }},
        {21, [&] { Q_EMIT c.showChangePINDialog(); }, [&] { return w.changePinDialog()->isVisible(); }},
        {22, [&] { Q_EMIT c.showOTPDialog(); }, [&] { return w.otpDialog()->isVisible(); }},
        {23, [&] { Q_EMIT c.hideOTPDialog(); }, [&] { return !w.otpDialog()->isVisible(); }},
        {42, [&] { Q_EMIT c.changeLoginStatusSig(true); }, [&] { return dialogs_->loginStatus; }},
        {11, [&] { Q_EMIT c.forcedlyExit(true); }, [&] { return w.closeRequested() && c.cancels.contains(2); }},
    };
    for (const Case& k : cases) {
        fromWorker(k.emitIt);
        QTRY_VERIFY_WITH_TIMEOUT(k.acted(), 5000);
        EXPECT_TRUE(k.acted()) << "row " << k.row;
    }
    EXPECT_EQ(manager.count(), 0);
    EXPECT_EQ(stuckExits_, 0) << "no session ran";
}

// The login dialog's and the PIN dialog's rows (8 to 10, 24 to 26).
TEST_F(WindowWiring, LoginAndPinDialogRows) {
    GClientBase& w = window();
    QSignalSpy manager(&core(), &SessionCore::isManagerUser);
    token::LoginType* login = w.loginType.load();
    Q_EMIT w.loginDialog()->toviLogined(login, QStringLiteral("1234"), QStringList{QStringLiteral("gw")}, 2);
    ASSERT_EQ(core().sessions.size(), 1);
    EXPECT_EQ(core().sessions[0].zone, 2);
    Q_EMIT w.loginDialog()->managerLogin(true);
    ASSERT_EQ(manager.count(), 1);
    EXPECT_TRUE(manager[0][0].toBool());
    Q_EMIT w.loginDialog()->adminLoginSIG(true);
    EXPECT_TRUE(w.viewLog()->isManagerLogin());

    w.enterPinDialog()->QDialog::show();
    Q_EMIT w.enterPinDialog()->adminLoginSIG(true);
    Q_EMIT w.enterPinDialog()->toviLogined(login);
    EXPECT_TRUE(dialogs_->pinShownAtSettings) << "the settings open before the PIN dialog hides";
    EXPECT_FALSE(w.enterPinDialog()->isVisible());
    EXPECT_EQ(dialogs_->reached, (std::vector<int>{26, 24}));
}

// Network Settings without the User Security File option: the PIN dialog
// for any token, never the settings directly; the session status is 9.
TEST_F(WindowWiring, NetworkSettingsInTokenModeAsksForThePin) {
    GClientBase& w = window();
    w.settingAct->trigger();
    EXPECT_EQ(core().sessionStatus, client::kSessionTokenTaken);
    EXPECT_TRUE(w.enterPinDialog()->isVisible());
    EXPECT_TRUE(dialogs_->settingsLogins.empty());
}

TEST_F(WindowWiring, ExitWithoutTheServiceMarksLogoutAndEndsTheSession) {
    GClientBase& w = window();
    client::settings::RegistrySettings().writeValue(client::settings::keys::kManagerConnectionStatus,
                                                    client::settings::keys::kStatus, std::string("Login"));
    w.exitAct->trigger();
    EXPECT_EQ(connectionMark(), "Logout");
    EXPECT_TRUE(core().exitRequested);
    EXPECT_EQ(core().dnsRestores, 1);
    EXPECT_FALSE(sink_->logged("Service not responding.", client::log::kError)) << "nothing was sent";
    EXPECT_TRUE(w.closeRequested());
    EXPECT_EQ(stuckExits_, 0);
}

// A fake session thread that runs until the core's cancel: the Login
// action stops it within the bound, while the GUI thread keeps handling
// events, and then opens the dialog.
TEST_F(WindowWiring, LoginStopsARunningSessionFirst) {
    GClientBase& w = window();
    ScriptedCore& c = core();
    std::atomic<bool> stop{false};
    std::atomic<bool> guiServed{false};
    QThread* session = QThread::create([&] {
        // The session asks the GUI thread for something on its way out.
        while (!stop.load()) QThread::msleep(5);
        QMetaObject::invokeMethod(&w, [&] { guiServed = true; }, Qt::QueuedConnection);
        for (int i = 0; i < 1000 && !guiServed.load(); ++i) QThread::msleep(2);
    });
    QObject::connect(session, &QThread::finished, &c, &SessionCore::sessionFinished);
    c.session = session;
    c.onCancel = [&](int) { stop = true; };
    session->start();

    QElapsedTimer clock;
    clock.start();
    w.loginAct->trigger();
    EXPECT_LT(clock.elapsed(), kSessionStopMs);
    EXPECT_TRUE(session->isFinished());
    EXPECT_TRUE(guiServed.load());
    EXPECT_EQ(c.cancels, QVector<int>{2});
    // Then the dialog's road runs: with no token attached it says so.
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.text, QString::fromLatin1(login_text::kNoModuleAttached));
    c.session = nullptr;
    delete session;
}

// A session that does not stop: Exit waits its bound, then ends the
// process without destroying anything under the thread.
TEST_F(WindowWiring, ExitWithAStuckSessionEndsTheProcessHard) {
    GClientBase& w = window();
    ScriptedCore& c = core();
    c.running = true;
    w.setSessionJoinMs(50);
    w.closeApplication();
    EXPECT_EQ(stuckExits_, 1);
    EXPECT_TRUE(c.cancels.contains(2));
    EXPECT_TRUE(sink_->logged("The session did not end", client::log::kError));
    c.running = false;
}

TEST_F(WindowWiring, EventFilterAnswersAThreadMessageBoxAndPassesEventsOn) {
    GClientBase& w = window();
    notifier_.answerNext(QMessageBox::No);
    std::atomic<int> answer{kNoAnswer};
    std::unique_ptr<QThread> worker(QThread::create([&] {
        threadMessageBox box(QThread::currentThread(), &w, MessageBoxEvent::Warning, QStringLiteral("Title"),
                             QStringLiteral("Question?"), QMessageBox::Yes, QMessageBox::No, 0);
        answer = box.answer();
    }));
    worker->start();
    // The request is answered through the window's filter on this thread.
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), 10000);
    worker->wait();
    EXPECT_EQ(answer.load(), int(QMessageBox::No));
    ASSERT_EQ(notifier_.messages().size(), 1);
    EXPECT_EQ(notifier_.messages()[0].message.kind, MessageKind::Warning);
    // Other events go on to the window.
    QEvent other(static_cast<QEvent::Type>(MessageBoxEvent::kType + 1));
    EXPECT_FALSE(w.eventFilter(&w, &other));
}

TEST_F(WindowWiring, HelpGoesToTheViewerAndAFailureIsLogged) {
    GClientBase& w = window();
    {
        testbench::RecordingHelpViewer help;
        w.showHelp();
        ASSERT_EQ(help.files().size(), 1);
        EXPECT_TRUE(help.files()[0].endsWith(QStringLiteral("/help/index.html"))) << help.files()[0].toStdString();
    }
    struct FailingViewer final : HelpViewer {
        bool open(const QString&, const QString&) override { return false; }
    } failing;
    HelpViewer* previous = setHelpViewer(&failing);
    w.showHelp();
    setHelpViewer(previous);
    EXPECT_TRUE(sink_->logged("The help viewer could not be started", client::log::kError));
}

}  // namespace
}  // namespace corvan::ui

namespace corvan::ui {
namespace {

namespace mb = common::mailbox;

// Exit with a stand-in service on the mailbox sections: it takes the logout
// request and answers with the reply the case gives.
class ExitWithService : public WindowWiring {
protected:
    void SetUp() override {
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-exit");
        client::setServicePollInterval(std::chrono::milliseconds(1));
        std::error_code ec;
        std::string note;
        for (const char* n : {mb::kRequestSection, mb::kReplySection, mb::kPortSection})
            platform::SharedSection::unlink(n, ec);
        request_ = platform::SharedSection::create(mb::kRequestSection, sizeof(mb::IpcBlock), ec, note);
        reply_ = platform::SharedSection::create(mb::kReplySection, sizeof(mb::IpcBlock), ec, note);
        port_ = platform::SharedSection::create(mb::kPortSection, mb::kPortSectionSize, ec, note);
        ASSERT_TRUE(request_ && reply_ && port_) << note;
        WindowWiring::SetUp();
    }
    void TearDown() override {
        if (service_.joinable()) service_.join();
        WindowWiring::TearDown();
        client::setServicePollInterval(std::chrono::milliseconds(100));
        request_.reset();
        reply_.reset();
        port_.reset();
        std::error_code ec;
        for (const char* n : {mb::kRequestSection, mb::kReplySection, mb::kPortSection})
            platform::SharedSection::unlink(n, ec);
        instance_.reset();
    }
    // Answers the first request with `command`; bounded.
    void serve(std::int32_t command) {
        service_ = std::thread([this, command] {
            for (int i = 0; i < 5000 && request_->load(mb::kFullOffset) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            requested_ = static_cast<std::int32_t>(request_->load(mb::kCommandOffset));
            request_->store(mb::kFullOffset, 0);
            reply_->store(mb::kLengthOffset, 0);
            reply_->store(mb::kCommandOffset, static_cast<std::uint32_t>(command));
            reply_->store(mb::kFullOffset, 1);
        });
    }

    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
    std::unique_ptr<platform::SharedSection> request_, reply_, port_;
    std::thread service_;
    std::atomic<std::int32_t> requested_{0};
};

TEST_F(ExitWithService, LogoutRequestAndTheRefusal) {
    struct Case {
        std::int32_t reply;
        bool notResponding;
    };
    for (const Case& c : {Case{mb::IpcUserLogoutReply, false}, Case{kServiceRefused, true}}) {
        window_ = std::make_unique<GClientBase>(ScriptedCore::factory());
        window_->setStuckSessionExit([this] { ++stuckExits_; });
        serve(c.reply);
        window_->closeApplication();
        service_.join();
        EXPECT_EQ(requested_.load(), mb::IpcUserLogout);
        EXPECT_EQ(sink_->logged(kServiceNotResponding, client::log::kError), c.notResponding) << c.reply;
        EXPECT_EQ(connectionMark(), "Logout");
        EXPECT_TRUE(window_->closeRequested());
    }
    EXPECT_EQ(stuckExits_, 0);
}

}  // namespace
}  // namespace corvan::ui
