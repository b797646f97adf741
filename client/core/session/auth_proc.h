// AuthProc: the client side of the server protocol for one login.
//
// Login flow, all on the session thread:
//   1. prepareLogin      the active zone and its servers from the module;
//   2. connectToServer   one server entry: pre-connect script, TCP port 792,
//                        linger and receive time-out, the engine's UDP port
//                        brought in line with the entry (mailbox 1000);
//   3. receiveLoop       machine identifier, authenticate (chooses and
//                        prepares the AuthType), MsgClientVersion, then the
//                        server's messages in a fixed order:
//                          hello -> request -> verified auth message ->
//                          response -> auth result (engine ready through the
//                          mailbox, client address) -> configuration
//                        until the login is configured (7), refused or failed
//                        (5), refused for a PIN reason (6), or another thread
//                        set the session status, which is returned as it is.
//
// The order is enforced: an auth message before the request was sent, an
// auth result before a verified auth message, or a configuration message
// before the auth result ends the login with 5. Until the auth result the
// session keys are zero, and sealed payloads would verify under a zero key.
//
// Progress and errors go out as log lines (showMessageLog, colour = severity)
// and to the process log; lines marked "log file only" reach the log alone.
// The signals are emitted on the session thread; receivers on other threads
// get them queued.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/core/auth/auth_type.h"
#include "client/core/cpu_info.h"
#include "client/core/machine_id.h"
#include "client/core/session/auth_ports.h"
#include "client/core/session/login_context.h"
#include "common/settings.h"

namespace corvan::client {

// Authentication types of the ClientOptions value "AuthType".
inline constexpr int kAuthTypePsk = 0;
inline constexpr int kAuthTypePki = 1;
inline constexpr int kAuthTypePskOtp = 4;
// Zone user IDs below this log in with the pre-shared key whatever the option says.
inline constexpr std::uint32_t kFirstCertificateUserId = 100;

inline constexpr int kReceiveTimeoutMs = 240000;
inline constexpr int kLingerSeconds = 12;
inline constexpr std::chrono::milliseconds kOtpWait{150000};  // a deadline on the steady clock
inline constexpr std::chrono::milliseconds kOtpPoll{1};
inline constexpr std::chrono::milliseconds kPortSyncPause{3000};

// Minimum payloads of the messages whose fields the loop reads.
inline constexpr std::size_t kUserManagementMin = 13;
inline constexpr std::size_t kRejectOnKeepAliveMin = 1;

// The fault text with which the server refuses a login for a PIN reason.
inline constexpr const char* kPinFaultText = "Error in authenticating.";

// The [client] section of corvan.conf: the token passphrase the certificate
// login hands to the token's first PKCS#11 prompt. Empty when not set.
platform::SecretString tokenPassphraseSetting(const common::Settings& settings);
// [client] pkcs11_module: the shared object of the tokens' PKCS#11 module.
std::string pkcs11ModuleSetting(const common::Settings& settings);

// The server TCP port: CORVAN_SERVER_PORT when it holds a port number,
// else 792.
int serverTcpPort();

// The client-updater block as handleUpdateMessage fills it: bytes 1-400 from
// payload 0-399, 401-440 from payload 512-551, 441-500 from payload
// 440-499, then byte 0 := 1. The payload holds at least 552 bytes.
void writeUpdaterBlock(std::span<std::uint8_t> block, std::span<const std::uint8_t> payload);

struct AuthProcParts {
    LoginContext& context;
    ServiceMailbox& mailbox;
    LoginConfigurator& configurator;
    MachineSources& machine;
    CpuidSource& cpuid;
    LoginClock& clock;
    // A ClientOptions value as text ("" when missing); default: the registry.
    std::function<std::string(const char* key)> clientOption;
    platform::SecretString tokenPassphrase;
    int receiveTimeoutMs = kReceiveTimeoutMs;
    std::string pkcs11Module;
};

class AuthProc : public QObject {
    Q_OBJECT

public:
    AuthProc(AuthProcParts parts, QObject* parent = nullptr);
    ~AuthProc() override;

    int prepareLogin();
    bool connectToServer(const settings::ServerEntry& entry);
    bool readReconnectType();
    void setLoginActStatus(bool enabled);
    bool authenticate(std::uint32_t machineId);
    bool sendClientVersion();
    bool sendAuthRequest();
    // otpField: 16 bytes or null. Throws AuthTextError when it cannot be sent.
    void sendAuthResponse(const std::uint8_t* otpField);
    void sendAuthAck();
    void waitForOtp();
    bool sendClientIp();
    int checkForcedPinChange();
    bool handleUserManagement(const std::uint8_t* payload, std::size_t length);
    void sendChangePinAck(const std::string& text);
    // payload: at least 552 bytes.
    void handleUpdateMessage(const std::uint8_t* payload);
    void restoreDns();
    void syncUdpPort(std::uint16_t port);
    QString bestInterfaceMac();
    int receiveLoop();

    int authType() const { return authType_; }
    bool updateReceived() const { return updateReceived_; }
    AuthType* authObject() const { return auth_.get(); }

Q_SIGNALS:
    void showMessageLog(const QString& text, const QColor& colour);
    void showChangePINDialog();
    void changeClientTryIcon2(int state);
    void changeLoginActStatus2(bool loginEnabled, bool logoutEnabled, uint caller);
    void sendServerIPAddrANDPortToGClientViewLog(const QString& address, const QString& moduleName);
    void showOTPDialog();
    void hideOTPDialog();
    void showModuleName(const QString& title, const QString& text, int milliseconds);

private:
    // Where the login has got to; the receive loop refuses messages out of turn.
    enum class Stage { Started, RequestSent, Verified, Authenticated };

    void logLine(const QString& text, const QColor& colour, bool shown = true);
    void failure(const QString& text);
    bool sendAll(const std::vector<std::uint8_t>& bytes, int& error);
    int dispatch(const MessageHeader& header, bool& handled);
    int readPayload(const MessageHeader& header, int& error);
    int onHello(const MessageHeader& header);
    int onAuthMessage(const MessageHeader& header);
    int onAuthResult(const MessageHeader& header);
    bool engineReady(std::uint32_t& lastReply);
    void answerWithOtp();

    AuthProcParts parts_;
    LoginContext& ctx_;
    std::array<std::uint8_t, kMaxPayload> message_{};  // outgoing message, header first
    std::array<std::uint8_t, kMaxPayload> payload_{};  // the receive loop's payload
    bool updateReceived_ = false;
    int authType_ = kAuthTypePsk;
    std::unique_ptr<AuthType> auth_;
    Stage stage_ = Stage::Started;
};

}  // namespace corvan::client
