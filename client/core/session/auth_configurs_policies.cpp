// The policy handlers of AuthConfigurs: MsgPolicies (specific policies, the
// session block, the advanced policies behind it) and MsgModernPolicies.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "client/core/session/auth_configurs.h"
#include "common/ipc_block.h"

namespace corvan::client {

namespace mb = common::mailbox;
using policy::kPolicyRecordSize;
using policy::PolicyPublicStruct;

namespace {

std::mutex& listLock() {
    static std::mutex lock;
    return lock;
}
std::vector<AccessRule>& accessRules() {
    static std::vector<AccessRule> rules;
    return rules;
}
std::vector<PolicyPublicStruct>& wizardPolicies() {
    static std::vector<PolicyPublicStruct> records;
    return records;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::array<std::uint8_t, 4> le32Bytes(std::uint32_t v) {
    std::array<std::uint8_t, 4> out{};
    putLe32(out.data(), v);
    return out;
}

// The four bytes of a stored value in memory order.
QString dotted(const std::uint8_t* p) {
    return QStringLiteral("%1.%2.%3.%4").arg(p[0]).arg(p[1]).arg(p[2]).arg(p[3]);
}

void wipe(std::vector<std::uint8_t>& buffer) {
    if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
    buffer.clear();
}

// The handlers' wording of the two unpacking failures.
[[noreturn]] void raiseUnpack(const std::string& error, const char* decompressText) {
    throw ConfigError(error == kCrcError ? std::string(kCrcError) : std::string(decompressText));
}

std::vector<PolicyPublicStruct> recordsOf(std::span<const std::uint8_t> content) {
    std::vector<PolicyPublicStruct> records;
    for (std::size_t at = 0; at + kPolicyRecordSize <= content.size(); at += kPolicyRecordSize) {
        records.push_back(PolicyPublicStruct::fromBytes(
            std::span<const std::uint8_t, kPolicyRecordSize>(content.data() + at, kPolicyRecordSize)));
    }
    return records;
}

}  // namespace

std::vector<AccessRule> accessRuleList() {
    std::lock_guard g(listLock());
    return accessRules();
}

std::vector<PolicyPublicStruct> onlineWizardPolicies() {
    std::lock_guard g(listLock());
    return wizardPolicies();
}

bool parseAccessRules(std::span<const std::uint8_t> content, std::uint32_t serverAddress,
                      std::vector<AccessRule>& rules) {
    rules.clear();
    if (content.size() < kSimplePolicyPrefixSize ||
        (content.size() - kSimplePolicyPrefixSize) % kSimplePolicyRecordSize != 0) {
        return false;
    }
    const std::size_t count =
        std::min(kMaxAccessRules, (content.size() - kSimplePolicyPrefixSize) / kSimplePolicyRecordSize);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* r = content.data() + kSimplePolicyPrefixSize + i * kSimplePolicyRecordSize;
        std::uint32_t address;
        std::memcpy(&address, r, 4);  // network order, as the server address is kept
        if (address == serverAddress) continue;
        const auto port = [](std::uint32_t field) -> int {
            return static_cast<std::int32_t>(field) == -1 ? -1 : static_cast<int>(field & 0xFFFF);
        };
        const int first = port(le32(r + 272));
        const int last = port(le32(r + 276));
        if (first == -1 || last == -1) continue;
        AccessRule rule;
        rule.network = QStringLiteral("%1/%2").arg(dotted(r), dotted(r + 4));
        rule.ports = first == last ? QString::number(last) : QStringLiteral("%1-%2").arg(first).arg(last);
        rule.protocol = r[8];
        rules.push_back(std::move(rule));
    }
    return true;
}

void AuthConfigurs::readPolicies(std::span<const std::uint8_t> content) {
    std::vector<AccessRule> rules;
    const std::uint32_t server = parts_.context ? parts_.context->serverAddress : 0;
    if (!parseAccessRules(content, server, rules)) {
        logLine(QStringLiteral("Read policies failed.[%1 - %2]").arg(content.size()).arg(kSimplePolicyRecordSize),
                Qt::black, true);
        return;
    }
    std::lock_guard g(listLock());
    accessRules() = std::move(rules);
}

void AuthConfigurs::clearAccessRules() {
    std::lock_guard g(listLock());
    accessRules().clear();
}

void AuthConfigurs::clearOnlineWizardPolicies() {
    std::lock_guard g(listLock());
    wizardPolicies().clear();
}

void AuthConfigurs::setOnlineWizardPoliciesVector(const std::vector<PolicyPublicStruct>& onlineWizPols) {
    std::lock_guard g(listLock());
    wizardPolicies() = onlineWizPols;
}

void AuthConfigurs::setOnlinePolicies(const std::vector<PolicyPublicStruct>& records) {
    wipe(onlinePolicies_);
    onlinePolicies_.resize(4);
    appendOnlinePolicies(records);
}

void AuthConfigurs::appendOnlinePolicies(const std::vector<PolicyPublicStruct>& records) {
    if (onlinePolicies_.size() < 4) onlinePolicies_.resize(4);
    const std::size_t at = onlinePolicies_.size();
    onlinePolicies_.resize(at + records.size() * kPolicyRecordSize);
    ModulePolicyWorker::copyRecords(records, onlinePolicies_, at);
    putLe32(onlinePolicies_.data(), static_cast<std::uint32_t>(onlinePolicies_.size()));
}

std::vector<std::uint8_t> AuthConfigurs::buildSystemPolicyBuffer() const {
    const std::vector<PolicyPublicStruct> records = processor_.getSystemPolicies();
    std::vector<std::uint8_t> out(4 + records.size() * kPolicyRecordSize);
    putLe32(out.data(), static_cast<std::uint32_t>(out.size()));
    ModulePolicyWorker::copyRecords(records, out, 4);
    return out;
}

void AuthConfigurs::addUserModulePolicies() {
    std::vector<PolicyPublicStruct> records;
    bool read = false;
    try {
        read = worker_->readUserModulePolicies(records);
    } catch (const std::exception&) {
        read = false;  // no readable list is no list
    }
    if (!read) {
        logLine(QStringLiteral("Reading user module policies ...Failed."), Qt::red, true);
        return;
    }
    logLine(QStringLiteral("Reading user module policies...Done"), Qt::black, false);
    if (records.empty()) return;
    if (onlinePolicies_.size() > 4) {
        appendOnlinePolicies(records);
    } else {
        setOnlinePolicies(records);
    }
}

void AuthConfigurs::removeSystemPolicies() {
    sendCommand(mb::IpcPolicyBegin, le32Bytes(0xFFFFFFFFu));
    logLine(QStringLiteral("Removing System Policies ... Done."), Qt::black, false);
}

void AuthConfigurs::sendTransfer(std::span<const std::uint8_t> buffer, std::uint32_t closing, std::uint32_t failure) {
    const auto hold = parts_.mailbox ? parts_.mailbox->holdExchange() : nullptr;
    sendCommand(mb::IpcPolicyBegin, le32Bytes(static_cast<std::uint32_t>(buffer.size())));
    for (std::size_t at = 0; at < buffer.size(); at += ModulePolicyWorker::kChunkSize) {
        sendCommand(mb::IpcPolicyChunk,
                    buffer.subspan(at, std::min(ModulePolicyWorker::kChunkSize, buffer.size() - at)));
    }
    sendCommand(closing, {});
    std::uint32_t reply = 0;
    std::vector<std::uint8_t> data;
    if (!awaitReply(reply, data) || reply == failure) throw ServiceNotResponding(kTransferFailedText);
}

bool AuthConfigurs::handleSpecificPolicies(myTcpSocket& socket, const MessageHeader& header,
                                           const SessionInfo& session, std::vector<std::uint8_t>& content,
                                           std::vector<std::uint8_t>& aliases) {
    content.clear();
    aliases.clear();
    std::vector<std::uint8_t> payload;
    int error = -1;
    const int length = payloadLength(header);
    if (length < 0 || static_cast<std::size_t>(length) > kMaxPayload || !readPayload(socket, length, payload, error)) {
        logLine(QStringLiteral("Receive SAP policy message error[%1].").arg(error), Qt::red, false);
        return false;
    }
    try {
        sendSuccessAck(socket, session, kInfoSimplePolicy);
        std::vector<std::uint8_t> plain;
        if (!decryptPolicies(session, payload, plain)) throw ConfigError("Decrypt Specific Policies ... Error.");
        wipe(payload);
        std::vector<std::uint8_t> packed;
        if (serverBuild(session) >= kAliasMinBuild) {
            // u32 n, n alias bytes, then the packed payload. The aliases go
            // into the session block's alias area, which holds 260 bytes.
            const std::uint32_t n = plain.size() >= 4 ? le32(plain.data()) : 0xFFFFFFFFu;
            if (plain.size() < 4 || n > plain.size() - 4 || n > mb::kAliasAreaSize)
                throw ConfigError("Specific Policies aliases ... Error.");
            aliases.assign(plain.begin() + 4, plain.begin() + 4 + n);
            packed.assign(plain.begin() + 4 + n, plain.end());
        } else {
            packed = plain;
        }
        wipe(plain);
        std::string unpackError;
        if (!unpackPayload(packed, content, unpackError)) raiseUnpack(unpackError, "Policy decompressing... Error");
        logLine(QStringLiteral("Receiving Specific Policies ... Done."), Qt::black, true);
        return true;
    } catch (const std::runtime_error& e) {
        logLine(QStringLiteral("[%1]").arg(QString::fromStdString(e.what())), Qt::red, true);
    }
    wipe(payload);
    content.clear();
    aliases.clear();
    return false;
}

bool AuthConfigurs::handleAdvancedPolicies(myTcpSocket& socket, const SessionInfo& session) {
    std::uint8_t head[kHeaderSize];
    int error = -1;
    if (socket.receiveData(head, sizeof head, sizeof head, error) != static_cast<int>(sizeof head)) {
        logLine(QStringLiteral("Receiving UFP header failed[%1].").arg(error), Qt::red, false);
        return false;
    }
    const MessageHeader header = readHeader(head);
    try {
        // Anything else here leaves the stream out of step: nothing that was
        // not received is decrypted, and the login ends.
        if (header.type != MsgAdvancedPolicies)
            throw ConfigError(QStringLiteral("Unexpected message [%1] instead of advanced policies.")
                                  .arg(header.type)
                                  .toStdString());
        std::vector<std::uint8_t> payload;
        const int length = payloadLength(header);
        if (length < 0 || static_cast<std::size_t>(length) > kMaxPayload ||
            !readPayload(socket, length, payload, error)) {
            logLine(QStringLiteral("Receiving UFP policy message failed[%1].").arg(error), Qt::red, false);
            return false;
        }
        sendSuccessAck(socket, session, kInfoAdvancePolicy);
        std::vector<std::uint8_t> plain;
        if (!decryptPolicies(session, payload, plain)) throw ConfigError("Decrypt Advance Policies ... Error.");
        wipe(payload);
        std::vector<std::uint8_t> content;
        std::string unpackError;
        if (!plain.empty() && !unpackPayload(plain, content, unpackError))
            raiseUnpack(unpackError, "Policy decompressing... Error");
        logLine(QStringLiteral("Receiving Advanced Policies ... Done."), Qt::black, true);
        sendTransfer(content, mb::IpcAdvancedPolicies, mb::IpcAdvancedPoliciesFailed);
        wipe(content);
        logLine(QStringLiteral("Applying Advanced Policies ... Done."), Qt::black, true);
        return true;
    } catch (const std::runtime_error& e) {
        logLine(QStringLiteral("[%1]").arg(QString::fromStdString(e.what())), Qt::red, true);
    }
    return false;
}

bool AuthConfigurs::handlePolicies(myTcpSocket& socket, const MessageHeader& header, SessionInfo& session) {
    std::vector<std::uint8_t> content;
    std::vector<std::uint8_t> aliases;
    bool ok = false;
    try {
        clearAccessRules();
        if (!handleSpecificPolicies(socket, header, session, content, aliases))
            throw ConfigError("Get Specific Policies ... Failed.");
        if (!handleAdvancedPolicies(socket, session)) throw ConfigError("Applying Advanced Policies ... Failed.");
        const int userId = zoneUserId();
        if (userId > 100) addUserModulePolicies();

        if (onlinePolicies_.size() > 4) {
            sendTransfer(onlinePolicies_, mb::IpcWizardPolicies, mb::IpcWizardPoliciesFailed);
            logLine(QStringLiteral("Applying Modern Policies ... Done."), Qt::black, false);
        } else {
            // No online records: the processor keeps no server records and the
            // service drops its system policies.
            processor_.processServerPolicies(login(), nullptr, 0);
            removeSystemPolicies();
        }

        const std::uint32_t client = parts_.context ? parts_.context->clientAddress : 0;
        const std::uint32_t server = parts_.context ? parts_.context->serverAddress : 0;
        const auto user = static_cast<std::uint32_t>(userId);
        if (client == 0 || server == 0 || user == 0) {
            logLine(QStringLiteral("Info is incorrect [%1][%2][%3].").arg(client).arg(server).arg(user), Qt::red,
                    true);
        }
        std::vector<std::uint8_t> block(mb::kSessionHeadSize + aliases.size());
        std::memcpy(block.data(), &client, 4);
        std::memcpy(block.data() + 4, &server, 4);
        putLe32(block.data() + 8, user);
        putLe32(block.data() + 12, static_cast<std::uint32_t>(aliases.size()));
        std::copy(aliases.begin(), aliases.end(), block.begin() + mb::kSessionHeadSize);
        {
            const auto hold = parts_.mailbox ? parts_.mailbox->holdExchange() : nullptr;
            sendCommand(mb::IpcPolicyBegin, le32Bytes(static_cast<std::uint32_t>(block.size())));
            sendCommand(mb::IpcSessionInfo, block);
        }

        const bool rulesAllowed = parts_.context && parts_.context->accessRulesAllowed;
        {
            const auto hold = parts_.mailbox ? parts_.mailbox->holdExchange() : nullptr;
            sendCommand(mb::IpcPolicyBegin, le32Bytes(static_cast<std::uint32_t>(content.size())));
            if (userId > 100 && rulesAllowed) readPolicies(content);
            const std::span<const std::uint8_t> all(content);
            for (std::size_t at = 0; at < all.size(); at += ModulePolicyWorker::kChunkSize) {
                sendCommand(mb::IpcPolicyChunk,
                            all.subspan(at, std::min(ModulePolicyWorker::kChunkSize, all.size() - at)));
            }
            sendCommand(mb::IpcApplySimplePolicies, {});
            std::uint32_t reply = 0;
            std::vector<std::uint8_t> data;
            if (!awaitReply(reply, data) || reply == mb::IpcPoliciesFailed)
                throw ServiceNotResponding(kTransferFailedText);
        }
        logLine(QStringLiteral("Applying Specific Policies ... Done."), Qt::black, true);
        if (parts_.context && parts_.context->sessionStatus.load() == kSessionCancelled)
            throw ConfigError("Client Cancel Login");
        ok = true;
    } catch (const std::runtime_error& e) {
        logLine(QStringLiteral("Applying policies error: [%1]").arg(QString::fromStdString(e.what())), Qt::red, true);
    } catch (const std::exception&) {
        logLine(QStringLiteral("Applying policies ... Error."), Qt::red, true);
    }
    wipe(content);
    return ok;
}

bool AuthConfigurs::handleModernPolicies(myTcpSocket& socket, SessionInfo& session, int payloadLength) {
    setOnlineWizardPoliciesVector({});
    std::vector<std::uint8_t> payload;
    int error = -1;
    if (payloadLength <= 0 || static_cast<std::size_t>(payloadLength) > kMaxPayload ||
        !readPayload(socket, payloadLength, payload, error)) {
        logLine(QStringLiteral("Receiving modern policy failed[%1].").arg(error), Qt::red, false);
        return false;
    }
    try {
        sendSuccessAck(socket, session, kInfoModernPolicy);
        std::vector<std::uint8_t> plain;
        if (!decryptPolicies(session, payload, plain)) throw ConfigError("Decrypt Modern Policies ... Error.");
        wipe(payload);
        std::vector<std::uint8_t> content;
        std::string unpackError;
        if (!plain.empty() && !unpackPayload(plain, content, unpackError))
            raiseUnpack(unpackError, "Modern policy decompressing... Error");
        logLine(QStringLiteral("Receiving Modern Policies ... Done."), Qt::black, false);
        if (!processor_.processServerPolicies(login(), content.empty() ? nullptr : content.data(),
                                              static_cast<std::uint32_t>(content.size())))
            throw ConfigError("Process Modern Policies ... Error.");
        logLine(QStringLiteral("Writing server module policies...Done"), Qt::black, false);
        std::vector<std::uint8_t> system = buildSystemPolicyBuffer();
        sendTransfer(system, mb::IpcSystemPolicies, mb::IpcSystemPoliciesFailed);
        logLine(QStringLiteral("Sending System Policies ... Done.[Cnt:%1]").arg((system.size() - 4) / kPolicyRecordSize),
                Qt::black, false);
        wipe(system);
        setOnlinePolicies(recordsOf(content));
        wipe(content);
        return true;
    } catch (const std::runtime_error& e) {
        logLine(QStringLiteral("[%1]").arg(QString::fromStdString(e.what())), Qt::red, true);
    } catch (const std::exception&) {
    }
    wipe(payload);
    return false;
}

}  // namespace corvan::client
