#include "client/core/session/auth_proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QDateTime>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "client/core/auth/auth_errors.h"
#include "client/core/auth/auth_pki.h"
#include "client/core/auth/auth_preshared.h"
#include "client/core/log/ser_logger.h"
#include "client/core/net/socket_errors.h"
#include "client/core/session/message_io.h"
#include "client/core/session/spy_info.h"
#include "client/core/settings/registry_settings.h"
#include "common/common_tools.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"
#include "token/usf/login_type_usf.h"

namespace corvan::client {

namespace {

class SystemClock final : public LoginClock {
public:
    void sleep(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }
};

std::string registryOption(const char* key) {
    settings::RegistrySettings s;
    return s.readValue(settings::keys::kClientOptions, key);
}

QString dotted(std::uint32_t networkOrder) {
    in_addr a{};
    a.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return QString::fromLatin1(text);
}

QString withCode(const char* text, int code) {
    return QString::fromLatin1(text).arg(code);
}

}  // namespace

LoginClock& systemLoginClock() {
    static SystemClock clock;
    return clock;
}

platform::SecretString tokenPassphraseSetting(const common::Settings& settings) {
    auto value = settings.get("client", "token_passphrase");
    return value ? std::move(*value) : platform::SecretString();
}

std::string pkcs11ModuleSetting(const common::Settings& settings) {
    auto value = settings.get("client", "pkcs11_module");
    return value ? std::string(value->view()) : std::string();
}

int serverTcpPort() {
    const char* text = std::getenv("CORVAN_SERVER_PORT");
    if (!text || !*text) return kServerTcpPort;
    int port = 0;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, port);
    if (ec != std::errc() || p != end || port <= 0 || port > 65535) return kServerTcpPort;
    return port;
}

void writeUpdaterBlock(std::span<std::uint8_t> block, std::span<const std::uint8_t> payload) {
    if (block.size() < kUpdaterBlockSize || payload.size() < kClientUpdateSize) return;
    std::memcpy(block.data() + 1, payload.data(), 400);
    std::memcpy(block.data() + 401, payload.data() + 512, 40);
    std::memcpy(block.data() + 441, payload.data() + 440, 60);
    block[0] = 1;  // last: the updater takes the announcement once the flag is up
}

AuthProc::AuthProc(AuthProcParts parts, QObject* parent)
    : QObject(parent), parts_(std::move(parts)), ctx_(parts_.context) {
    if (!parts_.clientOption) parts_.clientOption = registryOption;
}

AuthProc::~AuthProc() {
    wipeSecret(message_.data(), message_.size());
    wipeSecret(payload_.data(), payload_.size());
}

void AuthProc::logLine(const QString& text, const QColor& colour, bool shown) {
    // A shown line reaches the logger through the owner (the core hands it
    // to the front end's printLog); writing it here as well doubled it.
    if (shown) {
        Q_EMIT showMessageLog(text, colour);
        return;
    }
    const bool error = colour == QColor(Qt::red) || colour == QColor(Qt::darkRed);
    log::writeLog("GClient", text.toStdString(), error ? log::kError : log::kInfor);
}

void AuthProc::failure(const QString& text) {
    if (!text.isEmpty()) logLine(text, Qt::red);
    Q_EMIT changeClientTryIcon2(1);
    Q_EMIT changeLoginActStatus2(true, false, 2);
}

void AuthProc::setLoginActStatus(bool enabled) { Q_EMIT changeLoginActStatus2(enabled, !enabled, 2); }

bool AuthProc::readReconnectType() {
    if (!ctx_.guiMode) return true;
    const std::string value = parts_.clientOption(settings::keys::kReconnectType);
    return !(value.empty() || value == "0");
}

bool AuthProc::sendAll(const std::vector<std::uint8_t>& bytes, int& error) {
    error = -1;
    if (!ctx_.serverSocket) return false;
    return sendMessage(*ctx_.serverSocket, bytes, error);
}

int AuthProc::prepareLogin() {
    parts_.configurator.readScriptOptions();
    ctx_.activeZone = settings::ZoneItem{};
    ctx_.activeServers = settings::ServerList{};
    std::string message;
    bool ok = false;
    if (ctx_.login) {
        if (ctx_.activeZoneNumber != 0) {
            ctx_.activeZone.zoneNumber = ctx_.activeZoneNumber;
            ok = settings::readZoneByNumber(*ctx_.login, ctx_.activeZone, ctx_.activeServers, message);
        } else {
            ok = settings::readActiveZone(*ctx_.login, ctx_.activeZone, ctx_.activeServers, message);
        }
    }
    if (ok && ctx_.activeZone.serverCount > 0) {
        ctx_.activeZoneNumber = ctx_.activeZone.zoneNumber;
        return ctx_.activeZone.serverCount;
    }
    QString text;
    if (ctx_.login && ctx_.login->GetModuleCount() != 0 && !ctx_.hostNamesGiven) {
        text = QStringLiteral("No active server was found. Please view Corvan network setting.") +
               QString::fromStdString(message);
    }
    failure(text);
    return 0;
}

bool AuthProc::connectToServer(const settings::ServerEntry& entry) {
    try {
        ctx_.currentServerEntry = entry;
        parts_.configurator.runPreconnectScript();
        Q_EMIT changeClientTryIcon2(2);

        if (auto* usf = dynamic_cast<token::LoginTypeUSF*>(ctx_.login); usf && !usf->isOpen()) {
            if (usf->OpenDevice(0) != 0) {
                usf->CloseDevice();
                failure(QStringLiteral("Error in opening USF file."));
                return false;
            }
        }
        // A file closed since the login (a logout or a lost connection closes
        // it, and opening it again does not) has forgotten its key: the
        // session's PIN derives it again. The same PIN gives the same key.
        if (auto* usf = dynamic_cast<token::LoginTypeUSF*>(ctx_.login); usf && !ctx_.usfPin.view().empty()) {
            const std::string_view pin = ctx_.usfPin.view();
            usf->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(pin.data()), static_cast<int>(pin.size()));
        }
        const QString address = dotted(entry.address());
        logLine(QStringLiteral("Trying %1 [%2]")
                    .arg(address, QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd - HH:mm:ss"))),
                Qt::blue);

        char name[33] = {};
        if (ctx_.login) ctx_.login->GetModuleName(name);
        QString moduleName = QString::fromLatin1(name, static_cast<int>(strnlen(name, 32)));
        moduleName.truncate(ctx_.loginKind == token::kKindTovi2 ? 16 : 8);
        Q_EMIT sendServerIPAddrANDPortToGClientViewLog(address, moduleName);
        Q_EMIT changeLoginActStatus2(false, true, 2);

        ctx_.setServerSocket(std::make_unique<myTcpSocket>());
        myTcpSocket& socket = *ctx_.serverSocket;
        if (int e = socket.createSocket(serverTcpPort()); e != 0)
            logLine(withCode("Create socket error.[%1]", e), Qt::red, false);
        if (int e = socket.setLingerOn(true); e != 0)
            logLine(withCode("Set socket linger on error.[%1]", e), Qt::red, false);
        if (int e = socket.setLinger(kLingerSeconds); e != 0)
            logLine(withCode("Set socket linger seconds error.[%1]", e), Qt::red, false);
        if (int e = socket.setReceiveTimeout(parts_.receiveTimeoutMs); e != 0)
            logLine(withCode("Set socket timeout error.[%1]", e), Qt::red, false);

        const int published = parts_.mailbox.publishedEnginePort();
        int wanted = 0;
        if (entry.port() != 0 && entry.port() != published) {
            wanted = entry.port();
        } else if (entry.port() == 0 && published != ctx_.engineUdpPort) {
            wanted = ctx_.engineUdpPort;
        }
        if (wanted != 0) {
            logLine(QString::asprintf("Updating GIPS UDP Port to %d.", wanted), Qt::darkMagenta);
            syncUdpPort(static_cast<std::uint16_t>(wanted));
            parts_.clock.sleep(kPortSyncPause);
        }

        in_addr probe{};
        const std::string host = address.toStdString();
        const int kind = ::inet_pton(AF_INET, host.c_str(), &probe) == 1 ? kHostDottedAddress : kHostName;
        if (int e = socket.connect(host, kind); e != 0) {
            failure(QStringLiteral("Connection failed.[%1][%2]").arg(QString::fromStdString(socketErrorText(e))).arg(e));
            return false;
        }
        logLine(QStringLiteral("Successfully connected to [%1]").arg(address), Qt::black);
        return true;
    } catch (const std::runtime_error&) {
        failure(QStringLiteral("Connecting to server failed."));
    } catch (...) {
        failure(QStringLiteral("Connecting to server failed.[%1][%2]")
                    .arg(QString::fromStdString(socketErrorText(errno)))
                    .arg(errno));
    }
    return false;
}

bool AuthProc::authenticate(std::uint32_t machineId) {
    auth_.reset();
    const std::string option = parts_.clientOption(settings::keys::kAuthType);
    int type = 0;
    std::from_chars(option.data(), option.data() + option.size(), type);
    if (static_cast<std::uint32_t>(ctx_.activeZone.userId) < kFirstCertificateUserId ||
        ctx_.loginKind == token::kKindTovi2) {
        type = kAuthTypePsk;
    }
    authType_ = type;
    const bool moduleKind = ctx_.loginKind == token::kKindTovi2 || ctx_.loginKind == token::kKindTovi3;
    logLine(QStringLiteral("Authentication Type: %1   Login Type: %2 %3")
                .arg(QLatin1String(common::authKindName(type)), moduleKind ? QStringLiteral("Module Version") : QString(),
                     QLatin1String(common::loginKindName(ctx_.loginKind))),
            Qt::darkCyan);

    // A User Security File holds the zone key as key values 2 and 3; every
    // pre-shared login from a file takes them, in GUI and console mode alike.
    const bool presharedType = !ctx_.guiMode || type == kAuthTypePsk || type == kAuthTypePskOtp;
    const bool certificate = ctx_.guiMode && type == kAuthTypePki && ctx_.loginKind == token::kKindTovi3;
    const int zone = ctx_.activeZoneNumber;
    std::array<std::uint8_t, 32> zoneRecord{};
    bool haveCertHash = false;
    if (certificate) {
        auth_ = std::make_unique<AuthPKI>(parts_.pkcs11Module);
        // The zone's record: a u16, the SHA-1 digest of an authority
        // certificate the login passes over, 10 further bytes.
        haveCertHash = ctx_.login &&
                       ctx_.login->ReadFreeMemory(token::kMemZoneRecordBase + 32 * zone, 32, zoneRecord.data()) == 0;
    } else if (!presharedType) {
        failure(QStringLiteral("Authentication type %1 is not available for this login.").arg(QLatin1String(common::authKindName(type))));
        return false;
    } else {
        auto auth = std::make_unique<AuthPreshared>();
        const bool fileKey = ctx_.loginKind == token::kKindUSF || (ctx_.guiMode && type == kAuthTypePskOtp);
        if (fileKey) {
            std::array<std::uint8_t, 32> key{};
            const bool read =
                ctx_.login && ctx_.login->GetKV(2, key.data()) == 0 && ctx_.login->GetKV(3, key.data() + 16) == 0;
            if (read) auth->setPresharedKey(key.data());
            wipeSecret(key.data(), key.size());
            if (!read) {
                failure(QStringLiteral("Authentication Error: User Security File is corrupted."));
                return false;
            }
        }
        auth_ = std::move(auth);
    }
    std::string passphrase(parts_.tokenPassphrase.view());
    int code = kAuthOk;
    try {
        code = auth_->prepare(static_cast<std::uint32_t>(ctx_.activeZone.userId), ctx_.currentServerEntry.address(),
                              machineId, 2 * zone, 2 * zone + 1, ctx_.login, haveCertHash ? zoneRecord.data() + 2 : nullptr,
                              passphrase, false);
    } catch (...) {
        wipeSecret(passphrase.data(), passphrase.size());
        throw;
    }
    wipeSecret(passphrase.data(), passphrase.size());
    if (code != kAuthOk) {
        failure(QStringLiteral("Authentication protocol failed.[%1:%2]")
                    .arg(code)
                    .arg(QString::fromStdString(authErrorText(code))));
        return false;
    }
    return true;
}

bool AuthProc::sendClientVersion() {
    ClientVersion v;
    v.loginKind = static_cast<std::uint16_t>(ctx_.loginKind);
    v.authType = static_cast<std::uint16_t>(authType_);
    std::size_t length = 0;
    const int code = auth_->writeClientIdentity(message_.data(), length);
    if (code != kAuthOk) {
        failure(QStringLiteral("First auth msg failed.[%1:%2]").arg(code).arg(QString::fromStdString(authErrorText(code))));
        return false;
    }
    v.identity.assign(message_.begin(), message_.begin() + static_cast<std::ptrdiff_t>(std::min(length, message_.size())));
    int error = -1;
    if (!sendAll(encodeClientVersion(v), error))
        throw AuthTextError("Send Client Version ... Error[" + std::to_string(error) + "]");
    return true;
}

bool AuthProc::sendAuthRequest() {
    try {
        std::array<std::uint8_t, kMaxPayload> buffer{};
        // The request shares the buffer with the header and the machine report.
        std::size_t length = buffer.size() - kHeaderSize - kSpyInfoSize;
        if (int code = auth_->buildAuthRequest(buffer.data() + kHeaderSize, length); code != kAuthOk) {
            logLine(QStringLiteral("Get authentication request failed.[%1]").arg(code), Qt::red, false);
            throw AuthTextError("Send Request Error");
        }
        length = std::min(length, buffer.size() - kHeaderSize - kSpyInfoSize);
        setHeader(buffer.data(), MsgAuthRequest, static_cast<std::int32_t>(length + kHeaderSize));

        std::array<std::uint8_t, 6> serial{};
        if (!ctx_.login || ctx_.login->GetModuleSerial(serial.data()) != 0) {
            logLine(QStringLiteral("Get module serial number failed."), Qt::red);
            return false;
        }
        ctx_.serverAddress = ctx_.currentServerEntry.address();
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(ctx_.serverSocket->socketHandle(), reinterpret_cast<sockaddr*>(&local), &size) == 0) {
            ctx_.clientAddress = local.sin_addr.s_addr;
        } else {
            logLine(QStringLiteral("Get IP address failed[%1].").arg(wsaErrorFromErrno(errno)), Qt::red);
            ctx_.clientAddress = 0;
        }
        const auto spy = buildSpyInfo(gatherSpyInfo(parts_.machine, serial, ctx_.clientAddress, ctx_.serverAddress));
        std::memcpy(buffer.data() + kHeaderSize + length, spy.data(), spy.size());
        std::vector<std::uint8_t> bytes(buffer.begin(),
                                        buffer.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + length + kSpyInfoSize));
        int error = -1;
        if (!sendAll(bytes, error)) throw AuthTextError("Send SpyInfo to Server ... Error[" + std::to_string(error) + "]");
        return true;
    } catch (const std::runtime_error& e) {
        logLine(QStringLiteral("Sending message failed: %1").arg(QString::fromStdString(e.what())), Qt::red);
    } catch (...) {
        logLine(QStringLiteral("Send msg failed."), Qt::red);
    }
    return false;
}

void AuthProc::sendAuthResponse(const std::uint8_t* otpField) {
    message_.fill(0);
    if (auth_->buildAuthResponse(message_.data() + kHeaderSize, otpField) != kAuthOk)
        throw AuthTextError("Send Msg2 Error");
    const std::size_t total = kHeaderSize + responseLength(otpField != nullptr);
    setHeader(message_.data(), MsgAuthResponse, static_cast<std::int32_t>(total));
    int error = -1;
    const std::vector<std::uint8_t> bytes(message_.begin(), message_.begin() + static_cast<std::ptrdiff_t>(total));
    if (!sendAll(bytes, error)) throw AuthTextError("Send MSG2 to Server ... Error[" + std::to_string(error) + "]");
}

void AuthProc::sendAuthAck() {
    int error = -1;
    if (!sendAll(encodeBare(MsgAuthResponse), error))
        throw AuthTextError("Send Ack for Auth...Error[" + std::to_string(error) + "]");
}

void AuthProc::waitForOtp() {
    Q_EMIT showOTPDialog();
    // Polled every millisecond until the deadline; a stop ends it at once.
    const auto deadline = parts_.clock.now() + kOtpWait;
    while (ctx_.otpCode.empty() && ctx_.sessionStatus.load() == kSessionRunning && parts_.clock.now() < deadline)
        parts_.clock.sleep(kOtpPoll);
    Q_EMIT hideOTPDialog();
}

void AuthProc::answerWithOtp() {
    std::array<std::uint8_t, kOtpFieldSize> field{};
    {
        const platform::SecretString text = ctx_.otpCode.take();
        std::memcpy(field.data(), text.view().data(), std::min(text.view().size(), field.size()));
    }
    try {
        sendAuthResponse(field.data());
    } catch (...) {
        wipeSecret(field.data(), field.size());
        throw;
    }
    wipeSecret(field.data(), field.size());
}

bool AuthProc::sendClientIp() {
    int error = -1;
    if (sendAll(encodeClientIp(ctx_.clientAddress), error)) {
        logLine(QStringLiteral("Client IP Address: %1").arg(dotted(ctx_.clientAddress)), Qt::black);
        return true;
    }
    logLine(QStringLiteral("Send client IP to server ... Error.[%1]").arg(error), Qt::red);
    return false;
}

int AuthProc::checkForcedPinChange() {
    if (!token::isPinChangeForced()) return 1;
    Q_EMIT showMessageLog(QStringLiteral("Manager forced you to change your PIN.\n Change your PIN first and then try to login"),
                        Qt::red);
    Q_EMIT showChangePINDialog();
    Q_EMIT changeLoginActStatus2(true, false, 2);
    ctx_.setStatus(kSessionPinChange);
    return 0;
}

bool AuthProc::handleUserManagement(const std::uint8_t* payload, std::size_t length) {
    const auto um = decodeUserManagement({payload, length});
    if (!um) return false;
    token::storePinPolicy(um->pinPolicy);
    token::storeManagementFlag(um->managementFlag ? 1 : 0);
    if (um->pinChangeForced) {
        sendChangePinAck(um->text);
        Q_EMIT showChangePINDialog();
        return false;
    }
    ctx_.accessRulesAllowed = um->mayViewAccessRules;
    if (um->authMode != kAuthModeKeep) authType_ = um->authMode;
    if (um->primaryDns != 0 || um->secondaryDns != 0) parts_.configurator.setDnsServers(um->primaryDns, um->secondaryDns);
    return true;
}

void AuthProc::sendChangePinAck(const std::string& text) {
    const bool recorded = token::setPinChangeForced();
    int error = -1;
    if (!sendAll(encodeBare(recorded ? MsgChangePinAck : MsgChangePinAckFailed), error))
        throw AuthTextError("Send Change PIN Ack to Server ... Error[" + std::to_string(error) + "]");
    logLine(QString::fromUtf8(text.data(), static_cast<int>(text.size())), Qt::red);
}

void AuthProc::handleUpdateMessage(const std::uint8_t* payload) {
    const auto block = parts_.mailbox.updaterBlock();
    if (block.size() < kUpdaterBlockSize) {
        logLine(QStringLiteral("Mirvane service isn't run, Please start Mirvane Service."), Qt::red, false);
        return;
    }
    writeUpdaterBlock(block, {payload, kClientUpdateSize});
}

void AuthProc::restoreDns() { parts_.configurator.restoreDns(); }

void AuthProc::syncUdpPort(std::uint16_t port) {
    const std::uint8_t data[2] = {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(port >> 8)};
    parts_.mailbox.sendToService(kIpcSetUdpPort, data, kIpcTries);
}

QString AuthProc::bestInterfaceMac() { return QString::fromStdString(bestInterfaceMacText(parts_.machine)); }

}  // namespace corvan::client
