// GClientCore: the client's session engine, a QThread owned by the front end.
//
// Public API for front ends:
//   GClientCore(front end[, ports])  builds the core; the GUI flag is copied
//   checkSystem()                    start-up checks, once, on the front end's
//                                    thread; failures arrive as showMessageLog
//                                    and forcedlyExit(false)
//   runThreadWithParam(login, pin, hosts, zone)
//                                    starts a session (slot): the login object
//                                    becomes the session's module, any running
//                                    session is cancelled and its thread waited
//                                    for, then the thread starts
//   cancelLogin(code)                ends the session from any thread with a
//                                    SessionStatus code: 2 user logout or exit,
//                                    3 cancel the attempt (reconnects), 4 token
//                                    detached, 9 the settings took the token
//   status()                         the SessionStatus word (0 running ...)
//   sendMsgToClients(text, length)   an administrator message to the server
//   restoreDnsServers()              at program exit
//   requestExit()                    the user quits: the logout deletes the
//                                    policies whatever the status
//   quit()                           requestExit, cancelLogin(2), the thread
//                                    waited for, remaining policies deleted
//   registerTokenCallbacks(login)    the token callbacks (onModuleEvent for a
//                                    Tovi2 token, onModuleAttached and
//                                    onModuleDetached for a Tovi3 token) on the
//                                    login object; they run on the token
//                                    libraries' threads
//   values().tovi3ModuleIndex        the slot index of the Tovi3 token logged
//                                    in with (a detach of another slot is
//                                    ignored)
//
// showModuleName and changeLoginActStatus3 come in two forms, each a signal
// of its own: the two-argument forms carry no time-out and no caller, and a
// receiver connects to the form it wants (qOverload).
//
// Every signal below may be emitted on the session thread or a token
// callback thread; the core belongs to the front end's thread, so slots there
// receive them queued.
//
// SessionStatus values: 0 running, 1 connection lost, 2 user logout or exit,
// 3 attempt cancelled, 4 token detached, 5 server refused, 6 forced PIN
// change, 7 configured (a result, never stored), 8 keepalive not received,
// 9 token taken by a settings dialog.
#pragma once

#include <QColor>
#include <QString>
#include <QStringList>
#include <QThread>

#include <memory>
#include <mutex>

#include "client/core/session/auth_configurs.h"
#include "client/core/session/client_states.h"
#include "client/core/session/gclient_interface.h"
#include "client/core/session/login_context.h"
#include "crypto/crlib.h"

namespace corvan::client {

class AuthProc;

class GClientCore : public QThread {
    Q_OBJECT

public:
    explicit GClientCore(GClientInterface* frontEnd, SessionPorts ports = {});
    ~GClientCore() override;

    void checkSystem();
    void cancelLogin(int code);
    // The session status word.
    int status() const { return context_.sessionStatus.load(); }
    void requestExit() { values_.exitRequested = true; }
    // The user quits: the running session ends with a logout (status 2) and
    // its thread is waited for; policies an earlier logout left in the
    // service go too.
    void quit();
    // True once the last session's chain has ended (its work is then visible
    // to the caller; the thread itself may still be returning).
    bool sessionEnded() const { return sessionDone_.load(std::memory_order_acquire); }
    void restoreDnsServers();
    void printLog(const QString& text, const QColor& colour, bool shown = true);
    void showTrayMessage(const QString& title, const QString& text, int milliseconds);

    // Token callbacks (the context is the core). Results as the token
    // libraries expect them.
    static int onModuleEvent(int event, void* core);
    static int onModuleAttached(void* core);
    static int onModuleDetached(void* core, int moduleIndex);
    // The same with the token libraries' callback types, and their
    // registration on a login object with this core as the context.
    static void tovi2Notify(int attached, void* core);
    static void tovi3Attached(token::Tovi3CallbackRecord* record);
    static void tovi3Detached(token::Tovi3CallbackRecord* record);
    void registerTokenCallbacks(token::LoginType& login);

    // ---- for the states ----
    LoginContext& context() { return context_; }
    SessionValues& values() { return values_; }
    SessionPorts& ports() { return ports_; }
    GClientInterface* frontEnd() const { return frontEnd_; }
    token::LoginType* login() const { return frontEnd_ ? frontEnd_->loginType.load() : nullptr; }
    bool guiMode() const { return guiMode_; }
    crypto::CryptoHandle* sessionCipher() const { return sessionCipher_; }
    // The session cipher for tests that skip checkSystem.
    bool openSessionCipher();

    ConnectToServerState& connectState() { return *connect_; }
    AuthenticState& authenticState() { return *authentic_; }
    LoginState& loginState() { return *loginState_; }
    LoginToModuleState& loginToModuleState() { return *module_; }
    LogoutState& logoutState() { return *logout_; }
    ClientStateInterface* currentState() const { return current_.load(); }

    // Called by ClientStateInterface::changeState.
    void setState(ClientStateInterface* next);
    // The configuration handlers' parts wired to this core (the default
    // configurator is an AuthConfigurs on them).
    ConfigParts configParts();
    // The protocol object of the current connect run (replaces the previous one).
    AuthProc& newAuthProc();
    AuthProc* currentAuthProc();

public Q_SLOTS:
    void runThreadWithParam(token::LoginType* login, const QString& mPin, const QStringList& hostName, int zoneNum);

public:
    // The same with the PIN as UTF-8 bytes, read during the call only (a
    // User Security File session keeps its own wiped copy).
    void runThreadWithPin(token::LoginType* login, std::string_view pin, const QStringList& hostName, int zoneNum);

public Q_SLOTS:
    void sendMsgToClients(const QString& text, int length);

Q_SIGNALS:
    void PLgTest(const QString& text, const QColor& colour, bool shown);
    void forcedlyExit(bool force);
    void showMessageLog(const QString& text, const QColor& colour);
    void changeClientTryIcon3(int state);
    void changeLoginActStatus3(bool loginEnabled, bool logoutEnabled, uint sigCaller);
    void changeLoginActStatus3(bool loginEnabled, bool logoutEnabled);
    void showModuleName(const QString& title, const QString& text, int timer);
    void showModuleName(const QString& title, const QString& text);
    void showDlgLogin();
    void showErrorMessage(const QString& txt);
    void SystemConnected(token::LoginType* login);
    void okToShowMsgGroup();
    void sendServerIPAddrANDPortToGClientViewLog(const QString& serverAddr, const QString& portAddr);
    void hideAdmininstratorBox();
    void loginLogoutSIG(bool bLogin);
    void SetLogoutOnRegistry();
    void showChangePINDialog();
    void isManagerUser(bool manager);
    void stopKeepAliveThread();
    void showOTPDialog();
    void hideOTPDialog();
    void changeLoginStatusSig(bool loginStatus);

protected:
    void run() override;

private:
    void startSession();
    void moduleDetached();

    GClientInterface* frontEnd_;
    bool guiMode_;
    SessionPorts ports_;
    LoginContext context_;
    SessionValues values_;

    std::unique_ptr<ConnectToServerState> connect_;
    std::unique_ptr<AuthenticState> authentic_;
    std::unique_ptr<LoginState> loginState_;
    std::unique_ptr<LoginToModuleState> module_;
    std::unique_ptr<LogoutState> logout_;
    std::atomic<ClientStateInterface*> current_{nullptr};
    std::atomic<bool> sessionDone_{true};  // released at the end of run()
    ClientStateInterface* pending_ = nullptr;  // session thread only

    std::mutex procLock_;  // CurrentAuthProc against restoreDnsServers from the GUI thread
    std::unique_ptr<LoginConfigurator> configurator_;
    std::unique_ptr<AuthProc> authProc_;
    crypto::CryptoHandle* sessionCipher_ = nullptr;

    // Defaults of the ports the caller left empty.
    std::unique_ptr<ServiceMailbox> ownMailbox_;
    std::unique_ptr<MachineSources> ownMachine_;
    std::unique_ptr<CpuidSource> ownCpuid_;
    std::unique_ptr<LoginClock> ownClock_;
};

}  // namespace corvan::client
