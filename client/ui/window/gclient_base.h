// GClientBase: the client's main window in GUI mode.
//
// Construction, in this order:
//   1. the window, the GUI flag 1, no login object
//   2. the session core (through the SessionCore factory)
//   3. createWidgets: icon, title "Corvan Client", Dialog with a minimise
//      button, fixed 550 x 500; the widget style; the tray icon; the
//      dialogs (the about box, the log view); the four menus; the status
//      bar and the central widget; the fifteen actions, their connections,
//      the menus' entries, the tray menu, the tool bar, the log view as the
//      only item of the central widget; the tray icon shown, the window
//      shown centred on the primary screen; the tray movie
//   4. the core's start-up checks (a failure asks the program to end)
//
// The window implements GClientInterface: printLog from any thread (the
// logger line at once, the log view through the queued addLog signal),
// showMessageLog as a message box chosen by colour, slotLogOut.
//
// Closing the window with its title-bar button hides it (the program stays
// in the tray); where the desktop has no system tray it is minimised
// instead, so that it can always be brought back, and tray balloons go to
// the log.
#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>

#include <functional>

#include <memory>
#include <optional>
#include <vector>

#include "client/core/session/gclient_interface.h"
#include "client/ui/window/session_core.h"
#include "client/ui/window/window_dialogs.h"

class QAction;
class QLabel;
class QMenu;
class QToolBar;

namespace corvan::ui {

class FrameMovie;
class GClientViewLog;
class GDlgAbout;
class DlgEnterOtpCode;
class GDlgEnterPIN;
class DlgChangePIN;
class GClientDlgLogin;

inline constexpr int kWindowWidth = 550;
inline constexpr int kWindowHeight = 500;
inline constexpr int kBalloonMs = 10000;
inline constexpr const char* kCancelLoginText = "Cancel Login";
inline constexpr const char* kLogoutText = "Log&out";
inline constexpr const char* kServiceNotResponding = "Service not responding.";
// The Login action waits this long for a running session to stop.
inline constexpr int kSessionStopMs = 2000;
// Exit and the core's close request wait this long for the session thread.
inline constexpr int kSessionJoinMs = 5000;
// The logout request at Exit: tries to place it, then to take the reply.
inline constexpr int kExitLogoutTries = 200;
// The service's refusal of a request.
inline constexpr int kServiceRefused = 112;
// The help file, in the folder of the files shipped with the programs
// (platform::Paths::shareDir).
inline constexpr const char* kHelpFile = "help/index.html";

// The kinds changeClientTryIcon takes.
enum TrayKind { kTrayConnected = 0, kTrayFailed = 1, kTrayConnecting = 2, kTrayLoggedIn = 3 };

class GClientBase : public QMainWindow, public client::GClientInterface {
    Q_OBJECT

public:
    explicit GClientBase(const SessionCoreFactory& coreFactory, QWidget* parent = nullptr);
    // dialogsFactory: the settings, diagnostics and policy-editor dialogs
    // (window_dialogs.h); empty: none.
    GClientBase(const SessionCoreFactory& coreFactory, const WindowDialogsFactory& dialogsFactory,
                QWidget* parent = nullptr);
    ~GClientBase() override;

    // GClientInterface
    void printLog(const QString& text, const QColor& colour, bool show) override;
    void printLog(const QString& text, const QColor& colour) { printLog(text, colour, true); }

    SessionCore& sessionCore() { return *core_; }
    GClientViewLog* viewLog() const { return viewLog_; }
    QSystemTrayIcon* trayIcon() const { return trayIcon_; }
    QMenu* trayMenu() const { return trayMenu_; }
    QToolBar* toolBar() const { return toolBar_; }
    GDlgAbout* aboutDialog() const { return about_; }
    DlgEnterOtpCode* otpDialog() const { return otpDialog_; }
    GDlgEnterPIN* enterPinDialog() const { return enterPin_; }
    DlgChangePIN* changePinDialog() const { return changePin_; }
    GClientDlgLogin* loginDialog() const { return dlgLogin_; }
    WindowDialogs* dialogs() const { return dialogs_.get(); }
    // What ends the process when the session thread outlives Exit's join:
    // by default the log is flushed and the process ends at once with 0, so
    // that no static object is destroyed under the running thread.
    void setStuckSessionExit(std::function<void()> end) { stuckSessionExit_ = std::move(end); }
    // How long Exit and the close request wait for the session thread.
    void setSessionJoinMs(int ms) { sessionJoinMs_ = ms; }
    // Makes `login` the current login object. The window keeps the objects
    // it makes as shared handles: a replaced one stays while a session may
    // still use it (the core's thread runs) and goes at a later replacement.
    void setLoginObject(std::shared_ptr<token::LoginType> login);
    FrameMovie* trayMovie() const { return trayMovie_; }
    // The picture the tray icon shows: a resource path, or "movie" while the
    // movie's frames are shown.
    const QString& trayPicture() const { return trayPicture_; }
    // True once the program was asked to end (forcedlyExit).
    bool closeRequested() const { return closeRequested_; }
    // Replaces the desktop's answer to "is there a system tray" (tests).
    void overrideTrayAvailable(std::optional<bool> available) { trayOverride_ = available; }
    bool trayAvailable() const;

    QAction* loginAct = nullptr;
    QAction* logoutAct = nullptr;
    QAction* clearLogAct = nullptr;
    QAction* viewLogAct = nullptr;
    QAction* exitAct = nullptr;
    QAction* settingAct = nullptr;
    QAction* changePinAct = nullptr;
    QAction* optionsAct = nullptr;
    QAction* moduleConvertorAct = nullptr;
    QAction* modernPolicyAct = nullptr;
    QAction* helpAct = nullptr;
    QAction* techReportAct = nullptr;
    QAction* diagnoseAct = nullptr;
    QAction* serverAccessPoliciesAct = nullptr;
    QAction* aboutAct = nullptr;

    QMenu* fileMenu = nullptr;
    QMenu* settingsMenu = nullptr;
    QMenu* policyMenu = nullptr;
    QMenu* helpMenu = nullptr;

Q_SIGNALS:
    void addLog(const QString& text, const QColor& colour, bool show);

public Q_SLOTS:
    void showMessageLog(const QString& text, const QColor& colour) override;
    void showMessageLog(const QString& text) { showMessageLog(text, QColor(QStringLiteral("Black"))); }
    void slotLogOut() override;
    void refreshLoginMenu(bool bLogin, uint sigCaller);
    void changeLoginActStatus(bool loggedIn, bool bLogin, uint sigCaller);
    void changeLoginActStatus(bool loggedIn, bool bLogin) { changeLoginActStatus(loggedIn, bLogin, 2); }
    void changeClientTryIcon(int kind);
    // The session thread has ended. Whatever the road (a PIN change the
    // server or the card forces, a login the card stops, a logout the
    // service did not answer), a window that still shows a session -- the
    // connecting animation, the connected picture or an enabled Logout --
    // shows it ended: the failed picture, Login enabled, Logout disabled.
    // A host-to-host session outlives its thread and keeps its picture once
    // established; a finished session's picture stays.
    void sessionEnded();
    void updateIcon();
    void showModuleName(const QString& title, const QString& text, int timer);
    void showModuleName(const QString& title, const QString& text) { showModuleName(title, text, kBalloonMs); }
    void showGclientWindow(QSystemTrayIcon::ActivationReason reason);
    void SlotViewLogs();
    // Opens the login dialog: a fresh login object, then the dialog.
    void SlotLogin();
    // Network Settings: the User Security File's settings, or the PIN dialog
    // for any token (which opens the settings after the PIN).
    void SlotSetting();
    // The Modern Policies action: the policy editor on the current login.
    void modernPolicyActClicked();
    // Exit: logs out at the service, marks "Logout", restores DNS, ends the
    // session thread, then the event loop with 0.
    void closeApplication();
    void setLogoutOnRegistry();
    // The core reports the connected system: marks "Login".
    void toviLogined(corvan::token::LoginType* login);
    void showHelp();
    // The Change PIN action: the dialog, then its fields emptied.
    void SlotChangePIN();
    // The core asks the program to end (its start-up checks failed);
    // `force` logs out first. The event loop ends; the window and its login
    // object go when the program entry drops the window.
    void closeRequest(bool force);
    void closeRequest() { closeRequest(false); }

public:
    // Answers the message boxes the core's threads ask for (type 1000) and
    // passes every event on.
    bool eventFilter(QObject* watched, QEvent* event) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createWidgets();
    void dialogRow(int row);
    void createDialog(WindowDialogs::Dialog dialog);
    // Ends a running session: cancelLogin(2), then waits up to timeoutMs for
    // its thread while the GUI keeps handling events. True when it ended.
    bool stopSession(int timeoutMs);
    // Exit's and the close request's end: the session joined, the event
    // loop left with 0.
    void endProgram();
    void writeConnectionMark(const char* mark);
    void applyStyle();
    void createActions();
    void createConnections();
    void createMenus();
    void createTrayIcon();
    void createToolBar();
    void createCentralLayout();
    void setTrayPicture(const QString& path);
    void centreOnScreen();

    std::unique_ptr<SessionCore> core_;
    std::unique_ptr<WindowDialogs> dialogs_;
    std::function<void()> stuckSessionExit_;
    bool stopping_ = false;
    int sessionJoinMs_ = kSessionJoinMs;
    GClientViewLog* viewLog_ = nullptr;
    QToolBar* toolBar_ = nullptr;
    QStatusBar* statusBar_ = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    GDlgAbout* about_ = nullptr;
    DlgEnterOtpCode* otpDialog_ = nullptr;
    GDlgEnterPIN* enterPin_ = nullptr;
    DlgChangePIN* changePin_ = nullptr;
    GClientDlgLogin* dlgLogin_ = nullptr;
    std::vector<std::shared_ptr<token::LoginType>> loginObjects_;
    QLabel* logoLabel_ = nullptr;
    QLabel* spacerLabel_ = nullptr;
    QWidget* centralWidget_ = nullptr;
    FrameMovie* trayMovie_ = nullptr;
    QString trayPicture_;
    std::optional<bool> trayOverride_;
    bool closeRequested_ = false;
};

}  // namespace corvan::ui
