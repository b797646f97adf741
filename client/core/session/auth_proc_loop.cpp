// AuthProc::receiveLoop: the whole login on a connected socket.
//
//   start   clear the session record, machine identifier, authenticate,
//           MsgClientVersion;
//   loop    session status set elsewhere? return it. Read a header; status
//           set now? return it. Then by type:
//             3001 hello          build check, request sent
//             1001 auth message   verified, response (or ack, or OTP first)
//             1003 auth result    session keys, engine ready, client address
//             4031 user mgmt      PIN policy, forced PIN change (6), DNS
//             6    fault          5, or 6 for the PIN refusal
//             configuration       handlers of the configurator; 998 ends with 7
//             4026, unknown       5
// Every branch that does not return goes round again.
#include <QString>

#include <cstring>

#include "client/core/auth/auth_errors.h"
#include "client/core/session/auth_proc.h"

namespace corvan::client {

namespace {

bool isConfiguration(std::int32_t type) {
    switch (type) {
        case MsgDnsTable:
        case MsgPolicies:
        case MsgServerInfo:
        case MsgServerList:
        case MsgModernPolicies:
        case MsgScripts: return true;
        default: return false;
    }
}

}  // namespace

int AuthProc::readPayload(const MessageHeader& header, int& error) {
    error = -1;
    payload_.fill(0);
    const std::int32_t length = payloadLength(header);
    if (length < 0) return -1;
    // A payload longer than the buffer is refused by the socket with a text.
    return ctx_.serverSocket->receiveData(payload_.data(), static_cast<int>(payload_.size()), length, error);
}

int AuthProc::onHello(const MessageHeader& header) {
    int error = -1;
    const int n = readPayload(header, error);
    const auto hello = n == payloadLength(header) ? decodeHello({payload_.data(), static_cast<std::size_t>(n)})
                                                  : std::nullopt;
    if (!hello) {
        logLine(QStringLiteral("Receive hello message error[%1].").arg(error), Qt::red);
        return kSessionRefused;
    }
    ctx_.sessionInfo.serverVersion = hello->version;
    const auto& v = hello->version;
    if (v[3] < kMinServerBuild) {
        logLine(QStringLiteral("Client and Server versions don't match.Please install the last SERVER version.[%1:%2]")
                    .arg(static_cast<int>(kHeaderSize))
                    .arg(header.type),
                QColor(0x80, 0, 0));
        Q_EMIT changeClientTryIcon2(1);
        Q_EMIT changeLoginActStatus2(true, false, 2);
        return kSessionRunning;
    }
    if (int code = auth_->readServerHello(hello->helloData.data(), hello->helloData.size()); code != kAuthOk) {
        failure(QStringLiteral("Authentication Error.[%1]").arg(code));
        return kSessionRefused;
    }
    logLine(QStringLiteral("Corvan server ver %1.%2.%3.%4 found.").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]), Qt::black);
    if (!sendAuthRequest()) return kSessionRefused;
    stage_ = Stage::RequestSent;
    return kSessionRunning;
}

int AuthProc::onAuthMessage(const MessageHeader& header) {
    int error = -1;
    const int n = readPayload(header, error);
    if (n <= 0) {
        logLine(QStringLiteral("Receive authentication message error[%1].").arg(error), Qt::red);
        return kSessionRefused;
    }
    if (int code = auth_->processAuthMessage(payload_.data(), static_cast<std::size_t>(n)); code != kAuthOk) {
        failure(QStringLiteral("Authentication Error.[%1]").arg(code));
        return kSessionRefused;
    }
    stage_ = Stage::Verified;
    logLine(QStringLiteral("Authentication in progress."), Qt::black);
    switch (authType_) {
        case kAuthTypePsk: sendAuthResponse(nullptr); break;
        case kAuthTypePki: sendAuthAck(); break;
        case kAuthTypePskOtp:
            waitForOtp();
            // Stopped while waiting: nothing more goes to the server.
            if (int s = ctx_.sessionStatus.load(); s != kSessionRunning) return s;
            answerWithOtp();
            break;
        default: throw AuthTextError("Authentication failed.");
    }
    return kSessionRunning;
}

bool AuthProc::engineReady(std::uint32_t& lastReply) {
    lastReply = 0;
    const auto exchange = parts_.mailbox.holdExchange();
    if (!parts_.mailbox.sendToService(kIpcEngineReady, {}, kIpcTries)) return false;
    std::vector<std::uint8_t> reply;
    const auto stopped = [this] { return ctx_.sessionStatus.load() != kSessionRunning; };
    for (int i = 0; i < kEngineReadyReplies && !stopped(); ++i) {
        std::uint32_t command = 0;
        if (receiveUnlessStopped(parts_.mailbox, command, reply, kIpcTries, stopped)) lastReply = command;
        if (lastReply == kIpcEngineReadyReply) return true;
    }
    return false;
}

int AuthProc::onAuthResult(const MessageHeader& header) {
    int error = -1;
    const int n = readPayload(header, error);
    if (n <= 0) {
        logLine(QStringLiteral("Receive authentication message error[%1].").arg(error), Qt::red);
        return kSessionRefused;
    }
    const std::string text = decodeAuthResult({payload_.data(), static_cast<std::size_t>(n)});
    logLine(QString::fromUtf8(text.data(), static_cast<int>(text.size())), Qt::darkGreen);
    auth_->getSessionKey1(ctx_.sessionInfo.cipherKey.data(), kSessionKeySize);
    auth_->getSessionKey2(ctx_.sessionInfo.macKey.data(), kSessionKeySize);
    auth_->getSessionKey3(ctx_.sessionInfo.keepAliveKey.data(), kSessionKeySize);
    stage_ = Stage::Authenticated;
    std::uint32_t lastReply = 0;
    const bool ready = engineReady(lastReply);
    // A stop during the wait ends the login quietly: the stop's own
    // good-bye has closed the connection.
    if (int s = ctx_.sessionStatus.load(); s != kSessionRunning) return s;
    if (!ready) {
        failure(QStringLiteral("Service not responding.[%1]").arg(lastReply));
        return kSessionRefused;
    }
    parts_.clock.sleep(std::chrono::milliseconds(100));
    if (int s = ctx_.sessionStatus.load(); s != kSessionRunning) return s;
    return sendClientIp() ? kSessionRunning : kSessionRefused;
}

int AuthProc::dispatch(const MessageHeader& header, bool& handled) {
    handled = true;
    myTcpSocket& socket = *ctx_.serverSocket;
    const std::int32_t length = payloadLength(header);

    // The keys stay zero until the auth result: nothing sealed is taken before it.
    const bool outOfTurn = (header.type == MsgAuthMessage && stage_ != Stage::RequestSent) ||
                           (header.type == MsgAuthResult && stage_ != Stage::Verified) ||
                           (isConfiguration(header.type) && stage_ != Stage::Authenticated);
    if (outOfTurn) {
        failure(QStringLiteral("Message [%1] out of turn; the login ends.").arg(header.type));
        return kSessionRefused;
    }

    int error = -1;
    bool goOn = true;
    switch (header.type) {
        case MsgHello: return onHello(header);
        case MsgAuthMessage: return onAuthMessage(header);
        case MsgAuthResult: return onAuthResult(header);
        case MsgUserManagement: {
            const int n = readPayload(header, error);
            if (n <= 0 || static_cast<std::size_t>(n) < kUserManagementMin) {
                logLine(QStringLiteral("Receive user management policy error[%1].").arg(error), Qt::red);
                return kSessionRefused;
            }
            return handleUserManagement(payload_.data(), static_cast<std::size_t>(n)) ? kSessionRunning
                                                                                     : kSessionPinChange;
        }
        case MsgFault: {
            const int n = readPayload(header, error);
            if (n <= 0) {
                logLine(QStringLiteral("Receive fault message[%1].").arg(error), Qt::red);
                return kSessionRefused;
            }
            const std::string text = decodeText({payload_.data(), static_cast<std::size_t>(n)});
            logLine(QString::fromUtf8(text.data(), static_cast<int>(text.size())), Qt::red);
            return text.find(kPinFaultText) != std::string::npos ? kSessionPinChange : kSessionRefused;
        }
        case MsgDnsTable:
            return parts_.configurator.handleDnsTable(socket, header, goOn) || goOn ? kSessionRunning
                                                                                    : kSessionRefused;
        case MsgPolicies:
            return parts_.configurator.handlePolicies(socket, header, ctx_.sessionInfo) ? kSessionRunning
                                                                                       : kSessionRefused;
        case MsgServerInfo:
            if (!parts_.configurator.handleServerInfo(socket, header, ctx_.sessionInfo, goOn) && !goOn)
                return kSessionRefused;
            if (updateReceived_)
                Q_EMIT showModuleName(QStringLiteral("Info"), QStringLiteral("Client is updating. Please wait a moment..."),
                                    60000);
            return kSessionRunning;
        case MsgServerList:
            return parts_.configurator.handleServerList(socket, header, goOn) || goOn ? kSessionRunning
                                                                                      : kSessionRefused;
        case MsgModernPolicies:
            return parts_.configurator.handleModernPolicies(socket, ctx_.sessionInfo, length) ? kSessionRunning
                                                                                             : kSessionRefused;
        case MsgIpBinding: {
            const int n = readPayload(header, error);
            if (n <= 0) {
                logLine(QStringLiteral("Receive IP binding message error[%1].").arg(error), Qt::red);
            } else {
                // An 8-bit text in the client's codec for such texts: UTF-8
                // in GUI mode, which sets it, and Latin-1 in console mode.
                const char* text = reinterpret_cast<const char*>(payload_.data());
                logLine(ctx_.guiMode ? QString::fromUtf8(text, n) : QString::fromLatin1(text, n), Qt::red);
            }
            return kSessionRefused;
        }
        case MsgIgnored: return kSessionRunning;
        case MsgRejectOnKeepAlive: {
            const int n = readPayload(header, error);
            const auto reject = n > 0 ? decodeRejectOnKeepAlive({payload_.data(), static_cast<std::size_t>(n)})
                                      : std::nullopt;
            if (!reject) {
                logLine(QStringLiteral("Receive reject on keep alive message error[%1].").arg(error), Qt::red);
                return kSessionRefused;
            }
            ctx_.rejectOnKeepAlive.store(*reject);
            logLine(QStringLiteral("Reject on KeepAlive set: %1").arg(*reject ? QStringLiteral("Yes") : QStringLiteral("No")),
                    Qt::black);
            return kSessionRunning;
        }
        case MsgClientUpdate: {
            const int n = readPayload(header, error);
            if (n == length && static_cast<std::size_t>(n) >= kClientUpdateSize) {
                handleUpdateMessage(payload_.data());
                updateReceived_ = true;
            } else {
                updateReceived_ = false;
                logLine(QStringLiteral("Receive update message error[%1].").arg(error), Qt::red, false);
            }
            return kSessionRunning;
        }
        case MsgScripts:
            logLine(QStringLiteral("Script header received.[%1]").arg(length), Qt::red, false);
            if (!parts_.configurator.handleScripts(socket, header)) {
                logLine(QStringLiteral("Cannot execute script(s)."), Qt::darkRed);
                return kSessionRefused;
            }
            return ctx_.serverSocket ? kSessionConfigured : kSessionRefused;
        default:
            handled = false;
            if (header.type == 0 && header.totalLength == 0)
                logLine(QStringLiteral("Receive buffer error.[%1][%2]").arg(error).arg(header.type), Qt::red);
            return kSessionRefused;
    }
}

int AuthProc::receiveLoop() {
    ctx_.rejectOnKeepAlive.store(true);
    ctx_.serverAddress = 0;
    ctx_.sessionInfo.clear();
    message_.fill(0);
    stage_ = Stage::Started;
    if (!ctx_.serverSocket) return kSessionRefused;
    const auto id = machineId(parts_.machine, parts_.cpuid);
    int lastError = -1;
    try {
        if (!authenticate(id ? id->value : 0)) return kSessionRefused;
        if (!sendClientVersion()) return kSessionRefused;
        updateReceived_ = false;
        for (;;) {
            if (int s = ctx_.sessionStatus.load(); s != kSessionRunning) return s;
            std::uint8_t head[kHeaderSize] = {};
            int error = -1;
            const int n = ctx_.serverSocket->receiveData(head, sizeof head, sizeof head, error);
            lastError = error;
            if (int s = ctx_.sessionStatus.load(); s != kSessionRunning) return s;
            if (n != static_cast<int>(kHeaderSize)) {
                logLine(QStringLiteral("Fault msg.[%1][%2]").arg(error).arg(n), Qt::red);
                return kSessionRefused;
            }
            bool handled = true;
            if (int result = dispatch(readHeader(head), handled); result != kSessionRunning) return result;
        }
    } catch (const std::runtime_error& e) {
        failure(QStringLiteral("Authentication failed:[%1]").arg(QString::fromStdString(e.what())));
    } catch (...) {
        failure(QStringLiteral("Login failed:[%1]").arg(lastError));
    }
    return kSessionRefused;
}

}  // namespace corvan::client
