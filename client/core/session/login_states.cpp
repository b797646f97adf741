// Authenticating, the logged-in state with its keepalive watchdog, and the
// host-to-host module session.
//
// Logged in, on the session thread, while the status is 0:
//   read a header; 6 fault -> status 5, logout; 1031 administrator message
//   -> shown; 1033 keepalive -> answered (six failed answers end the
//   session with status 0); anything else is skipped by its length. A
//   failed header read ends with status 8 (unless another thread ended the
//   session: a user logout ends it silently, a lost connection with a log
//   line), a total length below 8 with status 1 and a line of its own.
// The watchdog thread counts seconds since the last answer; past the
// time-out it sets status 1 and shuts the socket down, which ends the
// blocked receive.
#include <QByteArray>
#include <QDateTime>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "client/core/session/auth_proc.h"
#include "client/core/session/client_states.h"
#include "client/core/session/gclient_core.h"
#include "client/core/session/message_io.h"
#include "client/core/session/module_policy_worker.h"
#include "common/ipc_block.h"
#include "token/module_helpers.h"

namespace corvan::client {

namespace {

inline constexpr const char* kProductName = "Corvan";
const QColor kDarkRedText(0x80, 0, 0);

}  // namespace

// ---- AuthenticState ----

void AuthenticState::handle(GClientCore& core) {
    AuthProc* proc = core.currentAuthProc();
    const int r = proc ? proc->receiveLoop() : kSessionRefused;
    if (r == kSessionConfigured) {
        core.values().failedPasses = 0;
        Q_EMIT changeLoginFlagSig(true);
        changeState(core, &core.loginState());
        return;
    }
    // A stop (or a detach) that arrived during the exchange stays the status.
    core.context().setStatus(r);
    changeState(core, &core.logoutState());
}

// ---- LoginState ----

int LoginState::keepAliveTimeout(const std::string& option) {
    int value = 0;
    const char* end = option.data() + option.size();
    auto [p, ec] = std::from_chars(option.data(), end, value);
    if (ec != std::errc() || p == option.data() || value < 1) return kDefaultKeepAliveTimeout;
    return value;
}

bool LoginState::watchdogBeat(int timeout) {
    LoginContext& ctx = core_.context();
    if (stopWatchdog_.load() || ctx.sessionStatus.load() != kSessionRunning) return false;
    const int counter = ++core_.values().keepAliveCounter;
    if (counter > timeout) {
        silenceAtEnd_ = counter;
        ctx.endSession(kSessionConnectionLost);
        return false;
    }
    return true;
}

bool LoginState::checkService(int& baseline) {
    const auto& query = core_.ports().servicePolicies;
    if (!query) return true;
    LoginContext& ctx = core_.context();
    const auto stopped = [this, &ctx] { return stopWatchdog_.load() || ctx.sessionStatus.load() != kSessionRunning; };
    const auto owner = static_cast<std::uint32_t>(ctx.activeZone.userId);
    int held = query(owner, stopped);
    // An answer that says the session is lost is asked for once more: an
    // exchange another program made at the same moment may have taken the
    // reply.
    if (held < 0 || (baseline > 0 && held == 0)) held = query(owner, stopped);
    if (stopWatchdog_.load() || ctx.sessionStatus.load() != kSessionRunning) return false;
    if (held < 0) {
        logLine(QStringLiteral("Corvan service does not answer: the session ends and logs in again."), Qt::red);
    } else if (baseline > 0 && held == 0) {
        logLine(QStringLiteral("Corvan service holds none of the session's policies (it was restarted): the session "
                               "ends and logs in again."),
                Qt::red);
    } else {
        // The most the service held in this session (the engine may take the
        // policies in a moment after the login).
        if (held > baseline && held > 0)
            logLine(QStringLiteral("Corvan service holds %1 policies of the session.").arg(held), Qt::black, false);
        baseline = std::max(baseline, held);
        return true;
    }
    // A missed keepalive's status: the logout drops whatever the service
    // still holds and the next login hands it the policies again.
    cancel(kSessionKeepAliveLost);
    return false;
}

void LoginState::handle(GClientCore& core) {
    core.values().keepAliveCounter = 0;
    run();
}

bool LoginState::answerKeepAlive(const std::uint8_t* message) {
    using namespace crypto;
    LoginContext& ctx = core_.context();
    try {
        CryptoHandle* cipher = core_.sessionCipher();
        std::int32_t keyLength = 32;
        if (!cipher || crlib_control(cipher, CTRL_SET, CTRL_KEY, ctx.sessionInfo.keepAliveKey.data(), &keyLength) !=
                           CRLIB_OK) {
            logLine(QStringLiteral("KeepAlive sending error."), Qt::red, false);
            return false;
        }
        std::uint8_t* sealed = nullptr;
        std::int32_t sealedLength = 0;
        if (crlib_transform(cipher, message + kHeaderSize, 16, &sealed, &sealedLength) != CRLIB_OK || !sealed ||
            sealedLength < 16) {
            if (sealed) std::free(sealed);
            logLine(QStringLiteral("KeepAlive encrypting error."), Qt::red, false);
            return false;
        }
        std::array<std::uint8_t, 16> answer{};
        std::memcpy(answer.data(), sealed, 16);
        std::free(sealed);
        const Bytes response = encodeKeepAliveResponse(answer);
        if (!token::isSameModule()) {
            logLine(QStringLiteral("Module not found.[KA]"), Qt::red, false);
            return false;
        }
        int error = -1;
        bool sent = false;
        ctx.withServerSocket([&](myTcpSocket* socket) { sent = socket && sendMessage(*socket, response, error); });
        if (sent) {
            core_.values().keepAliveCounter = 0;
            return true;
        }
        logLine(QStringLiteral("Send KeepAlive response error.[%1]").arg(error), Qt::red, false);
        return false;
    } catch (const std::runtime_error&) {
        logLine(QStringLiteral("KeepAlive sending failed."), Qt::red);
    } catch (...) {
        logLine(QStringLiteral("KeepAlive exception"), Qt::red);
    }
    return false;
}

void LoginState::run() {
    LoginContext& ctx = core_.context();
    SessionValues& v = core_.values();
    v.keepAliveCounter = 0;
    silenceAtEnd_ = 0;
    const int timeout = keepAliveTimeout(core_.ports().clientOption(settings::keys::kKeepAliveTimeout));
    LoginClock* beatClock = core_.ports().watchdogClock;
    std::thread watchdog([this, timeout, beatClock] {
        core_.values().keepAliveCounter = 0;
        const int checkEvery = std::min(timeout, kServiceCheckBeats);
        int beats = 0;
        int baseline = -1;
        do {
            beatClock->sleep(kWatchdogBeat);
        } while (watchdogBeat(timeout) && (++beats % checkEvery != 0 || checkService(baseline)));
    });

    int sendFailures = 0;
    bool abort = false;
    bool lostSaid = false;  // the end was logged with its own cause
    try {
        while (ctx.sessionStatus.load() == kSessionRunning) {
            myTcpSocket* socket = ctx.serverSocket.get();
            std::uint8_t head[kHeaderSize];
            int error = -1;
            if (!socket || socket->receiveData(head, sizeof head, sizeof head, error) != static_cast<int>(sizeof head)) {
                const int status = ctx.sessionStatus.load();
                // A user logout (status 2) or the watchdog (status 1) shut
                // the socket down: the log file keeps the receive's error.
                if (status == kSessionConnectionLost || status == kSessionUserLogout) {
                    logLine(QStringLiteral("Receive buffer error.[%1]").arg(error), Qt::red, false);
                } else if (status == kSessionRunning) {
                    logLine(QStringLiteral("Receive keep alive failed.[%1]").arg(error), Qt::red);
                    ctx.setStatus(kSessionKeepAliveLost);
                }
                break;
            }
            const MessageHeader header = readHeader(head);
            if (header.type == -1) continue;
            const std::int32_t length = payloadLength(header);
            if (length < 0) {
                // No message is shorter than its header: the stream is out of
                // step and the connection is of no more use. One line says
                // so; it is no keepalive time-out.
                int expected = kSessionRunning;
                if (ctx.sessionStatus.compare_exchange_strong(expected, kSessionConnectionLost)) {
                    logLine(QStringLiteral("Connection lost: a message of %1 bytes is shorter than its header.")
                                .arg(header.totalLength),
                            Qt::red);
                    lostSaid = true;
                }
                break;
            }
            ReceivedMessage m;
            const auto readRest = [&]() -> bool {
                if (length == 0) return true;
                if (static_cast<std::size_t>(length) > m.buffer.size()) return false;
                return socket->receiveData(m.buffer.data(), static_cast<int>(m.buffer.size()), length, m.error) == length;
            };
            if (header.type == MsgFault) {
                if (readRest()) {
                    QString text = QString::fromLocal8Bit(reinterpret_cast<const char*>(m.buffer.data()), length);
                    logLine(text.left(length).trimmed(), Qt::red);
                } else {
                    logLine(QStringLiteral("Receive fault message error[%1][2].").arg(m.error), Qt::red);
                }
                ctx.setStatus(kSessionRefused);
                break;
            }
            if (header.type == MsgAdminMessage) {
                if (readRest()) {
                    const std::u16string text = decodeServerAdminMessage({m.buffer.data(), static_cast<std::size_t>(length)});
                    QString shown = QString::fromStdU16String(text);
                    if (const auto nul = shown.indexOf(QChar(0)); nul >= 0) shown.truncate(nul);
                    shown = shown.trimmed();
                    logLine(QStringLiteral("Administrator Message ---> %1").arg(shown), Qt::blue);
                    showTrayMessage(QStringLiteral("Administrator Message"), shown, 40000);
                } else {
                    logLine(QStringLiteral("Receive administrator message error[%1].").arg(m.error), Qt::red);
                    // The payload could not be read whole: the stream is out of
                    // step, as after a failed header.
                    int expected = kSessionRunning;
                    ctx.sessionStatus.compare_exchange_strong(expected, kSessionKeepAliveLost);
                    break;
                }
                continue;
            }
            if (header.type == MsgKeepAlive) {
                if (ctx.sessionStatus.load() == kSessionRunning && sendFailures <= kMaxKeepAliveSendFailures) {
                    if (length >= 16 && readRest()) {
                        std::array<std::uint8_t, kHeaderSize + 16> message{};
                        std::memcpy(message.data(), head, kHeaderSize);
                        std::memcpy(message.data() + kHeaderSize, m.buffer.data(), 16);
                        if (!answerKeepAlive(message.data())) {
                            logLine(QStringLiteral("Send keepalive failed."), Qt::red);
                            ++sendFailures;
                        }
                    } else {
                        logLine(QStringLiteral("Receive keep alive failed[%1].").arg(m.error), Qt::red, false);
                        abort = true;
                    }
                }
            } else {
                logLine(QStringLiteral("Client and server version don't match. Please install the last %1 client "
                                       "version.")
                            .arg(QString::fromLatin1(kProductName)),
                        kDarkRedText);
                // Skipped whole, so the next header is read where it starts.
                bool skipped = true;
                for (std::int32_t left = length; skipped && left > 0;) {
                    const int part = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(left), m.buffer.size()));
                    skipped = socket->receiveData(m.buffer.data(), static_cast<int>(m.buffer.size()), part, m.error) == part;
                    left -= part;
                }
                if (!skipped) {
                    logLine(QStringLiteral("Receive buffer error.[%1]").arg(m.error), Qt::red, false);
                    int expected = kSessionRunning;
                    ctx.sessionStatus.compare_exchange_strong(expected, kSessionKeepAliveLost);
                    break;
                }
            }
            if (abort || sendFailures > kMaxKeepAliveSendFailures) break;
        }
        // The loop has decided how the session ends: the watchdog may no
        // longer turn that end into a lost connection while it is logged.
        stopWatchdog_ = true;
        const int status = ctx.sessionStatus.load();
        if (!lostSaid && (status == kSessionRunning || status == kSessionConnectionLost)) {
            const int silence = silenceAtEnd_.load();
            logLine(QStringLiteral("Keepalive timedout: Disconnected[%1s].")
                        .arg(silence > 0 ? silence : v.keepAliveCounter.load()),
                    Qt::red);
        }
    } catch (const std::runtime_error& e) {
        ctx.setStatus(kSessionConnectionLost);
        logLine(QStringLiteral("Client process failed: %1").arg(QString::fromStdString(e.what())), Qt::red);
    } catch (...) {
        int expected = kSessionRunning;
        if (ctx.sessionStatus.compare_exchange_strong(expected, kSessionConnectionLost))
            logLine(QStringLiteral("Exception in client: [%1]").arg(errno), Qt::red);
    }
    // The watchdog ends within a beat once the status has left 0; six failed
    // answers leave it at 0, so the loop's end stops the watchdog too.
    stopWatchdog_ = true;
    wakeSessionSleeps(core_);
    watchdog.join();
    stopWatchdog_ = false;
    changeState(core_, &core_.logoutState());
}

// ---- LoginToModuleState ----

void LoginToModuleState::announceModuleName() {
    char name[33] = {};
    token::LoginType* l = core_.login();
    if (l) l->GetModuleName(name);
    QString text = QString::fromLatin1(name, static_cast<int>(strnlen(name, 32)));
    text.truncate(l && l->GetType() == token::kKindTovi3 ? 8 : 16);
    Q_EMIT sendServerIPAddrANDPortToGClientViewLog(text, QString());
}

bool LoginToModuleState::readModulePolicies() {
    serverPolicies_.clear();
    userPolicies_.clear();
    return core_.ports().readModulePolicies(0, serverPolicies_) && core_.ports().readModulePolicies(1, userPolicies_);
}

std::vector<std::uint8_t> LoginToModuleState::buildPolicyBuffer(std::uint32_t total) const {
    std::vector<std::uint8_t> buffer(total, 0);
    if (total < 4) return buffer;
    buffer[0] = static_cast<std::uint8_t>(total);
    buffer[1] = static_cast<std::uint8_t>(total >> 8);
    buffer[2] = static_cast<std::uint8_t>(total >> 16);
    buffer[3] = static_cast<std::uint8_t>(total >> 24);
    ModulePolicyWorker::copyRecords(serverPolicies_, buffer, 4);
    ModulePolicyWorker::copyRecords(userPolicies_, buffer, 4 + policy::kPolicyRecordSize * serverPolicies_.size());
    return buffer;
}

void LoginToModuleState::handle(GClientCore& core) {
    try {
        ModulePolicyWorker worker([&core] { return core.login(); });
        worker.setTries(core.ports().mailboxTries);
        announceModuleName();
        logLine(QStringLiteral("Reading module policies ..."), Qt::blue);
        Q_EMIT changeClientTryIcon(2);
        if (readModulePolicies()) {
            logLine(QStringLiteral("Reading module policies ...Done."), Qt::black);
            const std::size_t size = policy::kPolicyRecordSize * (serverPolicies_.size() + userPolicies_.size());
            if (size > 0) {
                const auto total = static_cast<std::uint32_t>(size + 4);
                auto buffer = buildPolicyBuffer(total);
                worker.waitServiceReady();
                worker.sendPolicies(total, std::move(buffer), common::mailbox::IpcWizardPolicies,
                                    common::mailbox::IpcWizardPoliciesFailed);
            }
            logLine(QStringLiteral("Applying module policies ... Done."), Qt::black);
            logLine(QStringLiteral("System is ready."), Qt::green);
            Q_EMIT changeLoginActStatus(true, true, 3);
            Q_EMIT changeClientTryIcon(0);
            Q_EMIT changeLoginFlagSig(true);
        } else {
            logLine(QStringLiteral("Reading Module Policies ...Failed."), Qt::red);
            Q_EMIT changeLoginActStatus(true, false, 2);
            Q_EMIT changeClientTryIcon(1);
        }
    } catch (const std::runtime_error& e) {
        logLine(QStringLiteral("Applying module policies...Failed.[%1]").arg(QString::fromStdString(e.what())), Qt::red);
        Q_EMIT changeLoginActStatus(true, false, 2);
        Q_EMIT changeClientTryIcon(1);
    } catch (...) {
        logLine(QStringLiteral("Applying module policies...Failed."), Qt::red);
        Q_EMIT changeLoginActStatus(true, false, 2);
        Q_EMIT changeClientTryIcon(1);
    }
}

}  // namespace corvan::client
