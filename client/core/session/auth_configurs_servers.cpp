// The configuration handlers that are not policies: the server list and
// order, the DNS table and DNS servers, the script options and the ready
// announcement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "client/core/session/auth_configurs.h"
#include "client/core/settings/registry_settings.h"
#include "common/ipc_block.h"
#include "platform/paths.h"
#include "token/module_helpers.h"

namespace corvan::client {

namespace mb = common::mailbox;

namespace {

std::mutex& scriptLock() {
    static std::mutex lock;
    return lock;
}
ScriptSettings& scripts() {
    static ScriptSettings settings;
    return settings;
}
std::atomic<bool>& dnsChanged() {
    static std::atomic<bool> flag{false};
    return flag;
}

// An address as a number whose most significant byte is the first octet.
QString dottedNumber(std::uint32_t address) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(address >> 24)
        .arg((address >> 16) & 0xFF)
        .arg((address >> 8) & 0xFF)
        .arg(address & 0xFF);
}

// The four bytes of a stored (network-order) address in memory order.
QString dottedStored(std::uint32_t address) {
    std::uint8_t b[4];
    std::memcpy(b, &address, 4);
    return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
}

// A fixed text field up to its first zero byte or its end.
std::string fieldText(const std::uint8_t* p, std::size_t size) {
    const auto* c = reinterpret_cast<const char*>(p);
    return std::string(c, strnlen(c, size));
}

// Writes `text` as a new file in a fresh folder of ours under the temporary
// folder, for the service to read: the service reads only what any local
// account could read, so the folder may be searched (not listed) by others
// and the file read by them. Host entries are no secret. Returns the file's
// path, or an empty string (and no folder) when it cannot be written.
// Whether every folder from the root down to `dir` may be searched by others.
bool searchableByOthers(const std::filesystem::path& dir) {
    std::filesystem::path at;
    for (const auto& part : std::filesystem::absolute(dir)) {
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
    }
    return true;
}

std::string writeFileForTheService(const std::string& name, const std::string& text, std::string& folder) {
    // A private temporary folder (pam_tmpdir's, say) would hide the file
    // from the service: the shared one then.
    std::filesystem::path base = platform::Paths::tempDir();
    if (!searchableByOthers(base)) base = "/tmp";
    std::string pattern = (base / "corvan-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    const std::string path = pattern + "/" + name;
    const int fd = ::chmod(pattern.c_str(), 0711) == 0
                       ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                       : -1;
    bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0;
    for (std::size_t at = 0; ok && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove_all(pattern, ec);
        return {};
    }
    folder = pattern;
    return path;
}

}  // namespace

ScriptSettings scriptSettings() {
    std::lock_guard g(scriptLock());
    return scripts();
}

void setScriptSettings(const ScriptSettings& settings) {
    std::lock_guard g(scriptLock());
    scripts() = settings;
}

bool dnsServersChanged() { return dnsChanged().load(); }
void resetDnsServersChanged() { dnsChanged().store(false); }

bool validHostName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string dnsTableText(std::span<const std::uint8_t> content) {
    std::string text = "# Corvan Begin List \n";
    for (std::size_t at = 0; at + kDnsRecordSize <= content.size(); at += kDnsRecordSize) {
        const std::uint8_t* r = content.data() + at;
        // The address is a number whose most significant byte is the first octet.
        const std::uint32_t a = static_cast<std::uint32_t>(r[0]) | static_cast<std::uint32_t>(r[1]) << 8 |
                                static_cast<std::uint32_t>(r[2]) << 16 | static_cast<std::uint32_t>(r[3]) << 24;
        const std::string name = fieldText(r + 4, kDnsNameSize);
        if (!validHostName(name)) continue;
        text += "\t" + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + "   " + name + "\n";
    }
    text += "# Corvan End List\n";
    return text;
}

bool AuthConfigurs::handleServerInfo(myTcpSocket& socket, const MessageHeader& header, SessionInfo& session,
                                     bool& goOn) {
    const int length = payloadLength(header);
    if (length == 0) {
        systemReady();
        return false;
    }
    try {
        std::vector<std::uint8_t> payload;
        int error = -1;
        if (length < 0 || static_cast<std::size_t>(length) > kMaxPayload ||
            !readPayload(socket, length, payload, error)) {
            logLine(QStringLiteral("Receive server's information error[%1].").arg(error), Qt::red, true);
            goOn = false;
            return false;
        }
        sendSuccessAck(socket, session, kInfoNeighbor);
        if (payload[0] == '0' || payload[0] == 0) return false;
        std::vector<std::uint8_t> content;
        std::string unpackError;
        if (!unpackPayload(payload, content, unpackError))
            throw ConfigError(unpackError == kCrcError ? std::string(kCrcError)
                                                       : std::string("Server neighbor decompressing... Error"));
        // The token's table holds 16 servers: a longer list stores its first 16.
        const std::size_t used =
            std::min(content.size(), token::kServerListRecords * token::kServerListRecordSize);
        const int zone = parts_.context ? parts_.context->activeZone.zoneNumber : 0;
        const bool stored = parts_.storeServerTable ? parts_.storeServerTable(content.data(), used, zone)
                                                    : token::storeServerTable(content.data(), used, zone);
        if (!stored) {
            logLine(QStringLiteral("Saving server addresses list failed."), Qt::red, true);
            return false;
        }
        logLine(QStringLiteral("Updating Corvan server addresses ... Done."), Qt::magenta, true);
        systemReady();
        return true;
    } catch (const std::exception& e) {
        logLine(QStringLiteral("Server's information could not be updated:[%1].").arg(QString::fromStdString(e.what())),
                Qt::red, true);
    }
    goOn = false;
    return false;
}

bool AuthConfigurs::handleServerList(myTcpSocket& socket, const MessageHeader& header, const SessionInfo& session,
                                     bool& goOn) {
    const int length = payloadLength(header);
    if (length == 0) return false;
    std::vector<std::uint8_t> payload;
    try {
        int error = -1;
        if (length < 0 || static_cast<std::size_t>(length) > kMaxPayload ||
            !readPayload(socket, length, payload, error)) {
            logLine(QStringLiteral("Receive server's list error[%1].").arg(error), Qt::red, true);
            goOn = false;
            return false;
        }
        sendSuccessAck(socket, session, kInfoServerOrder);
    } catch (const std::exception&) {
        logLine(QStringLiteral("Receiving server's list error: Connection has been closed."), Qt::red, true);
        goOn = false;
        return false;
    }
    if (payload[0] == '0' || payload[0] == 0) return false;
    std::string order = fieldText(payload.data(), payload.size());
    std::transform(order.begin(), order.end(), order.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const int zone = parts_.context ? parts_.context->activeZoneNumber : 0;
    return parts_.setZoneRandomOrder ? parts_.setZoneRandomOrder(order, zone) : token::setZoneRandomOrder(order, zone);
}

bool AuthConfigurs::handleDnsTable(myTcpSocket& socket, const MessageHeader& header, const SessionInfo& session,
                                   bool& goOn) {
    const int length = payloadLength(header);
    if (length == 0) return true;
    std::vector<std::uint8_t> payload;
    try {
        int error = -1;
        if (length < 0 || static_cast<std::size_t>(length) > kMaxPayload ||
            !readPayload(socket, length, payload, error)) {
            logLine(QStringLiteral("Receive DNS error[%1].").arg(error), Qt::red, true);
            goOn = false;
            return false;
        }
        sendSuccessAck(socket, session, kInfoDns);
    } catch (const std::exception&) {
        logLine(QStringLiteral("Receiving DNS failed. Connection has been closed."), Qt::red, true);
        goOn = false;
        return false;
    }
    std::vector<std::uint8_t> content;
    std::string unpackError;
    if (!unpackPayload(payload, content, unpackError)) {
        // A table that cannot be unpacked fails the login: the receive loop
        // logs it as "Authentication failed:[DNS...]".
        goOn = false;
        throw std::runtime_error("DNS" + unpackError);
    }
    if (content.empty()) return true;

    if (!dnsFolder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dnsFolder_, ec);
        dnsFolder_.clear();
        dnsTablePath_.clear();
    }
    dnsTablePath_ = writeFileForTheService(kDnsTableFileName, dnsTableText(content), dnsFolder_);
    if (dnsTablePath_.empty()) return true;

    std::vector<std::uint8_t> path(dnsTablePath_.begin(), dnsTablePath_.end());
    path.push_back(0);
    std::uint32_t reply = 0;
    bool answered = false;
    {
        const auto hold = parts_.mailbox ? parts_.mailbox->holdExchange() : nullptr;
        std::vector<std::uint8_t> data;
        answered = parts_.mailbox && parts_.mailbox->sendToService(mb::IpcDnsHosts, path, parts_.tries) &&
                   awaitReply(reply, data);
    }
    if (!answered) {
        logLine(QStringLiteral("Service not responding."), Qt::red, true);
        goOn = false;
        return false;
    }
    if (reply == mb::IpcDnsHostsNotUpdated) {
        logLine(QStringLiteral("Apply DNS table error."), Qt::red, true);
    } else {
        logLine(QStringLiteral("DNS table updated."), Qt::black, true);
    }
    return true;
}

bool AuthConfigurs::handleDnsTable(myTcpSocket& socket, const MessageHeader& header, bool& goOn) {
    const SessionInfo none;
    return handleDnsTable(socket, header, parts_.context ? parts_.context->sessionInfo : none, goOn);
}

bool AuthConfigurs::handleServerList(myTcpSocket& socket, const MessageHeader& header, bool& goOn) {
    const SessionInfo none;
    return handleServerList(socket, header, parts_.context ? parts_.context->sessionInfo : none, goOn);
}

void AuthConfigurs::configDnsServers(bool set, std::uint32_t primary, std::uint32_t secondary) {
    const auto exchange = [this](std::uint32_t command, std::span<const std::uint8_t> data, std::uint32_t& reply) {
        const auto hold = parts_.mailbox ? parts_.mailbox->holdExchange() : nullptr;
        std::vector<std::uint8_t> answer;
        return parts_.mailbox && parts_.mailbox->sendToService(command, data, parts_.tries) &&
               awaitReply(reply, answer);
    };
    if (set && (primary != 0 || secondary != 0)) {
        QString text = dottedStored(parts_.context ? parts_.context->serverAddress : 0) + QLatin1Char(',');
        if (primary != 0) text += dottedNumber(primary);
        if (primary != 0 && secondary != 0) text += QLatin1Char(',');
        if (secondary != 0) text += dottedNumber(secondary);
        const QByteArray bytes = text.toLatin1();
        std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        data.push_back(0);
        std::uint32_t reply = 0;
        if (exchange(mb::IpcSetDnsServers, data, reply) && reply != mb::IpcDnsServersNotSet) {
            logLine(QStringLiteral("Config DNS Server Addresses ... Done."), Qt::black, true);
            dnsChanged().store(true);
        } else {
            logLine(QStringLiteral("Config DNS Server Addresses ... Error."), Qt::red, true);
        }
        return;
    }
    if (!dnsChanged().load()) return;
    std::uint32_t reply = 0;
    if (exchange(mb::IpcResetDnsServers, {}, reply) && reply != mb::IpcDnsServersNotReset) {
        logLine(QStringLiteral("Restore Previous DNS Server Addresses ... Done."), Qt::black, true);
    } else {
        logLine(QStringLiteral("Restore Previous DNS Server Addresses ... Error."), Qt::red, true);
    }
}

void AuthConfigurs::readScriptOptions() {
    static const std::vector<std::string> keys = {
        "Allow_preconnectscript",   "Allow_connectscript",      "Allow_disconnectscript",
        "Preconnectscript",         "Connectscript",            "Disconnectscript",
        "Preconnectscript_timeout", "Connectscript_timeout",    "Disconnectscript_timeout"};
    std::vector<std::string> values;
    if (parts_.readSettings) {
        values = parts_.readSettings(kScriptGroup, keys);
    } else {
        settings::RegistrySettings registry;
        values = registry.readValues(kScriptGroup, keys);
    }
    values.resize(keys.size());
    const auto number = [](const std::string& text) {
        try {
            std::size_t used = 0;
            const int v = std::stoi(text, &used);
            return used == text.size() ? v : 0;
        } catch (const std::exception&) {
            return 0;
        }
    };
    ScriptSettings s;
    s.preconnectEnabled = values[0] == "1";
    s.connectEnabled = values[1] == "1";
    s.disconnectEnabled = values[2] == "1";
    s.preconnectPath = values[3];
    s.connectPath = values[4];
    s.disconnectPath = values[5];
    s.preconnectTimeout = number(values[6]);
    s.connectTimeout = number(values[7]);
    s.disconnectTimeout = number(values[8]);
    setScriptSettings(s);
}

void AuthConfigurs::systemReady() {
    if (parts_.beep) parts_.beep();
    logLine(QStringLiteral("Corvan system is ready. [%1]")
                .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy.MM.dd - HH:mm:ss"))),
            Qt::green, true);
    // The next connection problem starts its waits from the beginning.
    if (parts_.context) parts_.context->failedPasses = 0;
    const ConfigSignals& sig = parts_.signals;
    if (sig.showModuleName) sig.showModuleName(QStringLiteral("Info"), QStringLiteral("Corvan system is ready"), 10000);
    if (sig.changeClientTryIcon2) sig.changeClientTryIcon2(0);
    if (sig.changeLoginActStatus2) sig.changeLoginActStatus2(true, true, 4);
    token::LoginType* current = login();
    if (sig.systemConnected) sig.systemConnected(current);
    if (!(current && current->GetType() == token::kKindTovi3) && parts_.writeManagerSettingInfo)
        parts_.writeManagerSettingInfo(dottedStored(parts_.context ? parts_.context->serverAddress : 0));
    if (sig.okToShowMsgGroup) sig.okToShowMsgGroup();
    if (parts_.runConnectScript) parts_.runConnectScript(scriptSettings(), parts_.context ? parts_.context->guiMode : true);
}

}  // namespace corvan::client
