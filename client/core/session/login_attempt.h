// One connection attempt as the client runs it: the configuration handlers
// made for the attempt and wired the production way, the Qt signal object
// they announce through, and the AuthProc that drives the login with them.
// A new LoginAttempt is made for every connection attempt and dropped with
// it; the handlers' online-policy buffer and DNS table file go with it.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "client/core/session/auth_configurs.h"
#include "client/core/session/auth_configurs_signals.h"
#include "client/core/session/auth_proc.h"

namespace corvan::client {

// The ready announcement's tone.
inline constexpr unsigned kReadyBeepHz = 2000;
inline constexpr unsigned kReadyBeepMs = 100;

// The handlers' parts as the client uses them: the log line and the manager
// record of the client state, the signals of `signals`, the tone on the
// terminal; token operations, scripts and settings keep their defaults.
ConfigParts productionConfigParts(LoginContext& context, ServiceMailbox& mailbox, ConfigLogSink log,
                                  AuthConfigursSignals& signals,
                                  std::function<void(const QString& address)> writeManagerSettingInfo);

struct LoginAttemptParts {
    LoginContext& context;
    ServiceMailbox& mailbox;
    MachineSources& machine;
    CpuidSource& cpuid;
    LoginClock& clock;
    ConfigLogSink log;  // the client state's log line
    std::function<void(const QString& address)> writeManagerSettingInfo;
    std::function<std::string(const char* key)> clientOption;  // empty: the registry
    platform::SecretString tokenPassphrase;
    std::string pkcs11Module;
    int receiveTimeoutMs = kReceiveTimeoutMs;
};

class LoginAttempt {
public:
    // The objects have no Qt parent: the attempt owns them. Connect to
    // configSignals() and proc() before the login runs.
    explicit LoginAttempt(LoginAttemptParts parts);
    ~LoginAttempt();
    LoginAttempt(const LoginAttempt&) = delete;
    LoginAttempt& operator=(const LoginAttempt&) = delete;

    AuthConfigursSignals& configSignals() { return *signals_; }
    AuthConfigurs& configurs() { return *configurs_; }
    AuthProc& proc() { return *proc_; }

private:
    std::unique_ptr<AuthConfigursSignals> signals_;
    std::unique_ptr<AuthConfigurs> configurs_;
    std::unique_ptr<AuthProc> proc_;
};

}  // namespace corvan::client
