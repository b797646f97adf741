// SessionCore: what the main window and its dialogs need of the session core,
// as one QObject. The window never holds a GClientCore itself: it asks a
// factory for a SessionCore, which the program binds to the real core
// (CoreAdapter, core_adapter.h) and tests and the gallery to a scripted fake
// (ScriptedCore, scripted_core.h).
//
// Operations (called on the GUI thread):
//   checkSystem()                    the core's start-up checks, once, while
//                                    no login object or crypto handle exists
//                                    (the checks initialise the algorithm
//                                    library, which drops open handles);
//                                    failures arrive as showMessageLog and
//                                    forcedlyExit(false)
//   runThreadWithParam(login, pin, hosts, zone)
//                                    starts a session on the core's thread
//                                    (a slot: the login dialog's toviLogined
//                                    connects to it); the login object stays
//                                    owned by the window and must outlive it
//   cancelLogin(status)              ends the session: 2 user logout or exit,
//                                    3 cancel the attempt, 4 token detached,
//                                    9 a settings dialog takes the token
//   status()                         the session status word (0 running)
//   sessionRunning()                 the core's thread still runs
//   waitSessionEnded(ms)             joins the core's thread, at most ms;
//                                    true when it is no longer running
//   sendMsgToClients(text, length)   an administrator message to the server
//                                    (a slot: the log view's signal connects)
//   restoreDnsServers()              at program exit
//   requestExit()                    the user quits: the logout drops the
//                                    policies whatever the status
//   registerTokenCallbacks(login)    the core's token callbacks on a login
//                                    object (they run on the token threads)
//   loginToModule()                  a host-to-host session (login to module)
//   accessRulesAllowed()             the server let this user view its
//                                    access policies
//   otpCode()                        the one-time-password hand-over
//   setLoginToModule(on)             the next session is host-to-host
//   setTovi3ModuleIndex(slot)        the Tovi3 slot logged in with
//   setSessionStatus(status)         writes the session status word
//
// Signals: the core's signals that the window and its dialogs take, with the
// core's names and arguments. Whatever thread the core emits on, a
// SessionCore emits on the GUI thread, so receivers may touch widgets.
// LoginType pointers travel as plain pointers; the object they point to is
// the window's.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace corvan::token {
class LoginType;
}

namespace corvan::client {
class GClientInterface;
class OtpCodeBuffer;
}

namespace corvan::ui {

class SessionCore : public QObject {
    Q_OBJECT

public:
    explicit SessionCore(QObject* parent = nullptr);
    ~SessionCore() override;

    virtual void checkSystem() = 0;
    virtual void cancelLogin(int status) = 0;
    virtual int status() const = 0;
    virtual bool sessionRunning() const = 0;
    virtual bool waitSessionEnded(int timeoutMs) = 0;
    virtual void restoreDnsServers() = 0;
    virtual void requestExit() = 0;
    virtual void registerTokenCallbacks(token::LoginType& login) = 0;
    virtual bool loginToModule() const = 0;
    virtual bool accessRulesAllowed() const = 0;
    // The one-time-password hand-over the session thread polls; the OTP
    // dialog writes into it on the GUI thread.
    virtual client::OtpCodeBuffer& otpCode() = 0;
    // The login dialog's choices for the next session: a host-to-host
    // session (login to module), and the slot of the Tovi3 token logged in
    // with (a detach of another slot is ignored).
    virtual void setLoginToModule(bool on) = 0;
    virtual void setTovi3ModuleIndex(int slot) = 0;
    // Writes the session status word (a settings dialog that takes the
    // token writes 9).
    virtual void setSessionStatus(int status) = 0;

public Q_SLOTS:
    virtual void runThreadWithParam(corvan::token::LoginType* login, const QString& pin, const QStringList& hostNames,
                                    int zone) = 0;
    virtual void sendMsgToClients(const QString& text, int length) = 0;

Q_SIGNALS:
    void forcedlyExit(bool force);
    void showMessageLog(const QString& text, const QColor& colour);
    void changeClientTryIcon3(int kind);
    void changeLoginActStatus3(bool loggedIn, bool bLogin, uint sigCaller);
    void showModuleName(const QString& title, const QString& text, int timer);
    void showDlgLogin();
    void SystemConnected(corvan::token::LoginType* login);
    void okToShowMsgGroup();
    void sendServerIPAddrANDPortToGClientViewLog(const QString& serverAddr, const QString& userName);
    void hideAdmininstratorBox();
    void loginLogoutSIG(bool bLogin);
    void SetLogoutOnRegistry();
    void showChangePINDialog();
    void isManagerUser(bool manager);
    void showOTPDialog();
    void hideOTPDialog();
    void changeLoginStatusSig(bool loginStatus);
    // The core's thread has finished (emitted on the GUI thread).
    void sessionFinished();
};

// Builds the session core of a window; `frontEnd` is the window's
// GClientInterface, through which the core logs and finds the login object.
using SessionCoreFactory = std::function<std::unique_ptr<SessionCore>(client::GClientInterface& frontEnd)>;

}  // namespace corvan::ui
