#include "client/core/session/login_attempt.h"

#include "platform/beep.h"

namespace corvan::client {

ConfigParts productionConfigParts(LoginContext& context, ServiceMailbox& mailbox, ConfigLogSink log,
                                  AuthConfigursSignals& signals,
                                  std::function<void(const QString& address)> writeManagerSettingInfo) {
    ConfigParts parts;
    parts.context = &context;
    parts.mailbox = &mailbox;
    parts.log = std::move(log);
    parts.tries = kIpcTries;
    parts.signals = signals.bind();
    parts.writeManagerSettingInfo = std::move(writeManagerSettingInfo);
    const platform::ToneMode mode =
        context.guiMode ? platform::ToneMode::Desktop : platform::ToneMode::Console;
    parts.beep = [mode] { platform::playToneInBackground(mode, kReadyBeepHz, kReadyBeepMs); };
    return parts;
}

LoginAttempt::LoginAttempt(LoginAttemptParts parts) : signals_(std::make_unique<AuthConfigursSignals>()) {
    configurs_ = std::make_unique<AuthConfigurs>(productionConfigParts(
        parts.context, parts.mailbox, std::move(parts.log), *signals_, std::move(parts.writeManagerSettingInfo)));
    AuthProcParts procParts{parts.context,       parts.mailbox,
                            *configurs_,         parts.machine,
                            parts.cpuid,         parts.clock,
                            std::move(parts.clientOption), std::move(parts.tokenPassphrase),
                            parts.receiveTimeoutMs, std::move(parts.pkcs11Module)};
    proc_ = std::make_unique<AuthProc>(std::move(procParts));
}

LoginAttempt::~LoginAttempt() {
    // The AuthProc uses the handlers, the handlers the signal object.
    proc_.reset();
    configurs_.reset();
    signals_.reset();
}

}  // namespace corvan::client
