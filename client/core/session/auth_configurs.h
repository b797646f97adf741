// AuthConfigurs: reads the configuration messages a server sends behind a
// successful login, on the session thread, and hands what they carry to the
// service (over the mailbox), the policy model and the process-wide lists the
// dialogs show.
//
// Within one MsgPolicies the service receives, in this order:
//   advanced policies a transfer closed by IpcAdvancedPolicies (read from the
//                     MsgAdvancedPolicies that follows the specific policies);
//   online policies   a transfer closed by IpcWizardPolicies, or, with none,
//                     IpcPolicyBegin(-1), which drops the system policies;
//   session block     IpcPolicyBegin(16 + n), IpcSessionInfo (head + aliases);
//   specific policies IpcPolicyBegin(length), IpcPolicyChunk..., IpcApplySimplePolicies.
// MsgModernPolicies sends the system policies (IpcSystemPolicies).
#pragma once

#include <QColor>
#include <QString>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <memory>
#include <mutex>

#include "client/core/net/my_socket.h"
#include "client/core/session/auth_ports.h"
#include "client/core/session/login_context.h"
#include "client/core/session/module_policy_worker.h"
#include "policy/policy_public_struct.h"
#include "policy/server_policy_sorting.h"
#include "client/core/session/config_payloads.h"
#include "client/core/session/messages.h"

namespace corvan::client {

// A failure text a handler raises and reports in its own wording.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the handlers' log lines go: text, colour, and whether the log view
// shows it (false: the log file only).
using ConfigLogSink = std::function<void(const QString& text, const QColor& colour, bool shown)>;

// One access right of the user, as the access-rights view shows it.
struct AccessRule {
    QString network;  // "a.b.c.d/m.m.m.m"
    int protocol = 0;
    QString ports;    // "80" or "1024-2048"
    friend bool operator==(const AccessRule&, const AccessRule&) = default;
};

// Process-wide lists the dialogs read; written while a session is configured
// or ended. Each call copies under a lock.
std::vector<AccessRule> accessRuleList();
std::vector<policy::PolicyPublicStruct> onlineWizardPolicies();

inline constexpr std::size_t kSimplePolicyRecordSize = 288;
inline constexpr std::size_t kSimplePolicyPrefixSize = 4;
inline constexpr std::size_t kMaxAccessRules = 100;
inline constexpr std::uint16_t kAliasMinBuild = 1144;

// The access rules of a specific-policy content: at most 100 records, the
// server's own address and records with a port of -1 skipped. Returns false
// (and no rules) when the content is not a prefix and whole records.
bool parseAccessRules(std::span<const std::uint8_t> content, std::uint32_t serverAddress,
                      std::vector<AccessRule>& rules);

// What the handlers need beyond the socket.
struct ConfigParts {
    LoginContext* context = nullptr;
    ServiceMailbox* mailbox = nullptr;
    ConfigLogSink log;
    int tries = kIpcTries;  // polls per mailbox send and receive
};

class AuthConfigurs {
public:
    explicit AuthConfigurs(ConfigLogSink log);
    explicit AuthConfigurs(ConfigParts parts);
    virtual ~AuthConfigurs();
    AuthConfigurs(const AuthConfigurs&) = delete;
    AuthConfigurs& operator=(const AuthConfigurs&) = delete;

    // Verifies and decrypts the sealed payload into `plaintext`. On failure
    // the reason is logged in red as "[text]" and shown, and the payload is
    // released (emptied).
    bool decryptPolicies(const SessionInfo& session, std::vector<std::uint8_t>& payload,
                         std::vector<std::uint8_t>& plaintext);

    // Unpacks and always releases `packed`. On failure `errorText` holds
    // "decompressing... Error" or "CRC Checking... Error" and `content` is
    // empty.
    static bool unpackPayload(std::vector<std::uint8_t>& packed, std::vector<std::uint8_t>& content,
                              std::string& errorText);

    // Acknowledges one configuration message to servers of build 1530 or
    // later. Throws ConfigError("Send Success Ack to Server ... Error") when
    // the acknowledgement does not go out whole.
    bool sendSuccessAck(myTcpSocket& socket, const SessionInfo& session, int kind);

    // MsgPolicies and the MsgAdvancedPolicies behind it.
    bool handlePolicies(myTcpSocket& socket, const MessageHeader& header, SessionInfo& session);
    bool handleSpecificPolicies(myTcpSocket& socket, const MessageHeader& header, const SessionInfo& session,
                                std::vector<std::uint8_t>& content, std::vector<std::uint8_t>& aliases);
    bool handleAdvancedPolicies(myTcpSocket& socket, const SessionInfo& session);
    bool handleModernPolicies(myTcpSocket& socket, SessionInfo& session, int payloadLength);

    // Fills the process-wide access-rule list from specific-policy content.
    void readPolicies(std::span<const std::uint8_t> content);
    static void clearAccessRules();
    // The policy processor's callback: replaces the online-wizard list.
    void setOnlineWizardPoliciesVector(const std::vector<policy::PolicyPublicStruct>& onlineWizPols);

    void setOnlinePolicies(const std::vector<policy::PolicyPublicStruct>& records);
    void appendOnlinePolicies(const std::vector<policy::PolicyPublicStruct>& records);
    const std::vector<std::uint8_t>& onlinePolicyBuffer() const { return onlinePolicies_; }
    std::vector<std::uint8_t> buildSystemPolicyBuffer() const;
    void addUserModulePolicies();
    void removeSystemPolicies();

    policy::ClientWizardPolicyProcessor& processor() { return processor_; }

protected:
    void logLine(const QString& text, const QColor& colour, bool shown = true) const;
    // Reads `length` payload bytes; false with the socket error in `error`.
    bool readPayload(myTcpSocket& socket, int length, std::vector<std::uint8_t>& payload, int& error);
    // One mailbox command; raises ServiceNotResponding when it cannot be placed.
    void sendCommand(std::uint32_t command, std::span<const std::uint8_t> data);
    // Waits for one reply; false when none came.
    bool awaitReply(std::uint32_t& reply, std::vector<std::uint8_t>& data);
    // IpcPolicyBegin(total), the chunks, the closing command, one reply; raises
    // "Service not responding." on no reply or the failure reply.
    void sendTransfer(std::span<const std::uint8_t> buffer, std::uint32_t closing, std::uint32_t failure);
    token::LoginType* login() const { return parts_.context ? parts_.context->login : nullptr; }
    int zoneUserId() const { return parts_.context ? parts_.context->activeZone.userId : 0; }

private:
    ConfigParts parts_;
    std::unique_ptr<ModulePolicyWorker> worker_;
    policy::ClientWizardPolicyProcessor processor_;
    std::vector<std::uint8_t> onlinePolicies_;  // u32 LE total length, then records; empty at first
};

// The server build number: the last of the four version numbers of MsgHello.
inline std::uint16_t serverBuild(const SessionInfo& session) { return session.serverVersion[3]; }

}  // namespace corvan::client
