// The client states of one session and the values they share.
//
// A session is a chain of states run on GClientCore's thread:
//
//   ConnectToServerState  tries the active zone's servers in passes until one
//                         accepts a connection            -> AuthenticState
//   AuthenticState        runs the login and configuration exchange of
//                         AuthProc; 7 (configured)        -> LoginState
//                         anything else, as the status    -> LogoutState
//   LoginState            answers the server's keepalives while a watchdog
//                         thread ends the session when they stop coming
//                                                         -> LogoutState
//   LoginToModuleState    host-to-host module mode: hands the token's own
//                         policies to the service; the chain ends there
//   LogoutState           tells the service (which drops the user's
//                         policies), restores DNS, says good-bye, closes the
//                         connection; may go back to ConnectToServerState
//                         after 5.0 to 9.5 s
//
// A state's handle() does its work and names the next state through
// changeState(); GClientCore's dispatching loop then runs it. The chain never
// nests, however often the session reconnects.
//
// Other threads steer a session only through cancel(): the status first,
// then the server socket is closed, which ends the blocked receive on the
// session thread. Everything in SessionValues that another thread reads or
// writes is atomic.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/core/session/auth_ports.h"
#include "client/core/session/auth_proc.h"
#include "client/core/session/login_context.h"
#include "client/core/settings/registry_settings.h"
#include "policy/policy_public_struct.h"

namespace corvan::client {

class GClientCore;

// Mailbox reply to IpcUserLogout that means the service could not do it.
inline constexpr std::uint32_t kIpcUserLogoutFailed = 112;

// Waits of the connecting state.
inline constexpr std::chrono::milliseconds kPassPause{3000};   // between passes, and per failed pass
inline constexpr int kGuiPassLimit = 5;                        // ReconnectType off, GUI mode
// Reconnect delay after a logout: 5,000 + 500 * k ms, k in 0..9.
inline constexpr std::chrono::milliseconds kReconnectBase{5000};
inline constexpr std::chrono::milliseconds kReconnectStep{500};
// Keepalives.
inline constexpr int kDefaultKeepAliveTimeout = 30;  // seconds
inline constexpr std::chrono::milliseconds kWatchdogBeat{1000};
inline constexpr int kMaxKeepAliveSendFailures = 5;  // a sixth failure ends the session
// The logged-in watchdog asks the service every this many beats (or every
// keepalive time-out, when that is shorter) whether it still holds the
// session's policies.
inline constexpr int kServiceCheckBeats = 10;
// Tovi3ModuleIndex values.
inline constexpr char kNoTovi3Module = 100;
inline constexpr char kTovi3Detached = 'd';
// The port ManagerSettingInfo records, whatever port the server used.
inline constexpr const char* kManagerServerPort = "790";

// The login kind the options expect (ModuleLess) when the kind is a token.
inline constexpr int kTokenKinds = 4;

// The process-wide session values besides those of LoginContext.
struct SessionValues {
    std::atomic<int> failedPasses{0};  // passes over all servers without success
    std::atomic<int> serverIndex{0};   // next server of the zone to try
    QStringList hostNames;             // given at login; the session thread reads them
    std::atomic<bool> loginToModule{false};
    std::atomic<bool> loggedOut{false};      // the service was told of the logout
    std::atomic<bool> exitRequested{false};  // the user quits: the policies go
    std::atomic<bool> policiesRemained{false};  // a logout left the user's policies in the service
    std::atomic<int> keepAliveCounter{0};    // seconds since the last answered keepalive
    std::atomic<char> tovi3ModuleIndex{kNoTovi3Module};
};

// The logout's tone.
inline constexpr unsigned kLogoutBeepHz = 1000;
inline constexpr unsigned kLogoutBeepMs = 150;

// What a session uses from outside; every member has a working default
// (GClientCore fills the empty ones), tests replace them.
struct SessionPorts {
    ServiceMailbox* mailbox = nullptr;       // the process mailbox
    LoginClock* clock = nullptr;             // the session thread's sleeps
    LoginClock* watchdogClock = nullptr;     // the keepalive watchdog's one-second beat
    std::function<int()> currentMilliseconds;  // milliseconds of the local time (random seeds)
    // A ClientOptions value as text ("" when missing).
    std::function<std::string(const char* key)> clientOption;
    // The first IPv4 address of a host name (network order), or nullopt with
    // the resolver's error number.
    std::function<std::optional<std::uint32_t>(const std::string& host, int& error)> resolveHost;
    // The configuration handlers of one connect run.
    std::function<std::unique_ptr<LoginConfigurator>(GClientCore& core)> makeConfigurator;
    MachineSources* machine = nullptr;
    CpuidSource* cpuid = nullptr;
    // A tone of a frequency and length, returning at once (default: played
    // in the background on the desktop in GUI mode, on the terminal in
    // console mode; silent where nothing plays it); the two tones below go
    // through it.
    std::function<void(unsigned hz, unsigned milliseconds)> tone;
    std::function<void()> beep;       // the logout's: 1,000 Hz for 150 ms
    std::function<void()> readyBeep;  // the ready announcement's: 2,000 Hz for 100 ms
    std::function<void(bool guiMode)> runDisconnectScript;
    // Writes the ManagerSettingInfo group.
    std::function<bool(const std::map<std::string, settings::SettingValue>& values)> writeManagerSettings;
    // k of the reconnect delay, 0 to 9.
    std::function<int()> reconnectDraw;
    // Start-up checks: the service's request section exists; the packet
    // filter is present (when the service does not answer).
    std::function<bool()> serviceSectionExists;
    std::function<bool()> packetFilterLoaded;
    // How many policies the service holds for user `owner`, or -1 when it
    // does not answer (or `stopped` said so while waiting); asked by the
    // logged-in watchdog every few seconds. Empty: no such check (the
    // default with the process mailbox asks the service's status and its
    // policy listing).
    std::function<int(std::uint32_t owner, const std::function<bool()>& stopped)> servicePolicies;
    // The token module's policy lists (default: the module's own store).
    std::function<bool(int list, std::vector<policy::PolicyPublicStruct>& records)> readModulePolicies;
    int mailboxTries = 200;
    int pingTries = 50;
    int receiveTimeoutMs = kReceiveTimeoutMs;
    platform::SecretString tokenPassphrase;
    std::string pkcs11Module;
};

// Cuts short the sleeps of the session thread and its watchdog (the real
// clock only; a test's clock is left alone).
void wakeSessionSleeps(GClientCore& core);

class ClientStateInterface : public QObject {
    Q_OBJECT

public:
    explicit ClientStateInterface(GClientCore& core);
    ~ClientStateInterface() override;

    // Names the state that runs after this one returns (null: the chain ends).
    virtual void changeState(GClientCore& core, ClientStateInterface* next);
    // Ends the session with `code`, from any thread (see the file comment).
    virtual void cancel(int code);
    // The state's work, on the session thread.
    virtual void handle(GClientCore& core);

    // One pass over the zone's servers: 1 connected, 0 pass finished or
    // stopped, -1 no pass possible.
    int tryServers();
    // True when the login kind no longer matches the options (GUI mode only).
    bool checkLoginKind(int kind);
    // Records the connected server under ManagerSettingInfo.
    void writeManagerSettingInfo(const QString& serverAddress);

    void logLine(const QString& text, const QColor& colour, bool shown = true);
    void showTrayMessage(const QString& title, const QString& text, int milliseconds);

Q_SIGNALS:
    // The two-argument forms are separate signals of their own, forwarded to
    // the core's signals of the same form.
    void showModuleName(const QString& title, const QString& text, int timer);
    void showModuleName(const QString& title, const QString& text);
    void changeClientTryIcon(int state);
    void changeLoginActStatus(bool loginEnabled, bool logoutEnabled, uint sigCaller);
    void changeLoginActStatus(bool loginEnabled, bool logoutEnabled);
    void loginLogoutSIG(bool bLogin);
    void changeLoginFlagSig(bool loginStatus);

protected:
    GClientCore& core_;
    settings::RegistrySettings settings_;
};

class ConnectToServerState : public ClientStateInterface {
    Q_OBJECT
public:
    using ClientStateInterface::ClientStateInterface;
    void handle(GClientCore& core) override;
};

class AuthenticState : public ClientStateInterface {
    Q_OBJECT
public:
    using ClientStateInterface::ClientStateInterface;
    void handle(GClientCore& core) override;
Q_SIGNALS:
    void showChangePINDialog();
};

class LoginState : public ClientStateInterface {
    Q_OBJECT
public:
    using ClientStateInterface::ClientStateInterface;
    void handle(GClientCore& core) override;
    // The logged-in loop.
    void run();
    // Answers one MsgKeepAlive (header and 16-byte challenge); true when the
    // answer went out whole.
    bool answerKeepAlive(const std::uint8_t* message);
    // The time-out in seconds from the ClientOptions text: below 1 or not a
    // number means 30.
    static int keepAliveTimeout(const std::string& option);
    // One beat of the watchdog: false when it ends (the session left
    // running, or the time-out passed, which ends the session with status 1).
    bool watchdogBeat(int timeout);
    // The service check of the watchdog: false when it ended the session (the
    // service does not answer, or it holds none of the user's policies after
    // an earlier check saw some, `baseline`, as after a restart).
    bool checkService(int& baseline);

private:
    std::atomic<bool> stopWatchdog_{false};  // the logged-in loop has ended
    // The silence, in beats, after which the watchdog ended the session (0:
    // it did not). An answer to a challenge already on its way may still
    // reset the counter after that end; the time-out line says this one.
    std::atomic<int> silenceAtEnd_{0};
};

class LoginToModuleState : public ClientStateInterface {
    Q_OBJECT
public:
    using ClientStateInterface::ClientStateInterface;
    void handle(GClientCore& core) override;
    void announceModuleName();
    bool readModulePolicies();
    // u32 total length, then the server records, then the user records.
    std::vector<std::uint8_t> buildPolicyBuffer(std::uint32_t total) const;

Q_SIGNALS:
    void sendServerIPAddrANDPortToGClientViewLog(const QString& serverAddr, const QString& portAddr);

private:
    std::vector<policy::PolicyPublicStruct> serverPolicies_;
    std::vector<policy::PolicyPublicStruct> userPolicies_;
};

class LogoutState : public ClientStateInterface {
    Q_OBJECT
public:
    using ClientStateInterface::ClientStateInterface;
    void handle(GClientCore& core) override;
    // Whether a logout with this status ends with the user's policies
    // deleted, and whether it reconnects.
    static bool policiesGo(int status, bool rejectOnKeepAlive, bool exitRequested);
    static bool reconnects(int status, bool rejectOnKeepAlive);
    // The user quits after a logout that left the user's policies in the
    // service: they go now (once), with the DNS servers restored.
    void deleteRemainingPolicies(GClientCore& core);

Q_SIGNALS:
    void SetLogoutOnRegistry();
    void hideAdmininstratorBox();

private:
    // IpcUserLogout: true when the service dropped the user's policies.
    bool tellService(GClientCore& core);

    std::mutex lock_;  // the one service notification per session
};

}  // namespace corvan::client
