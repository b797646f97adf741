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
#include <string_view>
#include <vector>

#include <memory>
#include <mutex>
#include <optional>

#include "client/core/net/my_socket.h"
#include "client/core/session/auth_ports.h"
#include "client/core/session/login_context.h"
#include "client/core/session/module_policy_worker.h"
#include "client/core/session/scripts.h"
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

// The script settings of the "ClientOptions//Scripts//" group, read before
// a login; replaced by an empty record with every new AuthConfigurs.
struct ScriptSettings {
    bool preconnectEnabled = false;
    bool connectEnabled = false;
    bool disconnectEnabled = false;
    std::string preconnectPath;
    std::string connectPath;
    std::string disconnectPath;
    int preconnectTimeout = 0;
    int connectTimeout = 0;
    int disconnectTimeout = 0;
};
ScriptSettings scriptSettings();
void setScriptSettings(const ScriptSettings& settings);

// Set once the service accepted a DNS server setting; lives for the run.
bool dnsServersChanged();
void resetDnsServersChanged();  // tests

inline constexpr const char* kScriptGroup = "ClientOptions//Scripts//";
inline constexpr const char* kDnsTableFileName = "localdns.txt";
inline constexpr std::size_t kDnsRecordSize = 68;
inline constexpr std::size_t kDnsNameSize = 64;

// True for a host name of dot-separated labels of letters, digits and
// hyphens (1 to 63 characters, no hyphen at either end), at most 253 long.
bool validHostName(std::string_view name);

// The DNS table file's text for a DNS table content: whole 68-byte records,
// those with an invalid host name left out.
std::string dnsTableText(std::span<const std::uint8_t> content);

// What the finished configuration announces to the front ends.
struct ConfigSignals {
    std::function<void(const QString& title, const QString& text, int milliseconds)> showModuleName;
    std::function<void(int state)> changeClientTryIcon2;
    std::function<void(bool loginEnabled, bool logoutEnabled, unsigned caller)> changeLoginActStatus2;
    std::function<void(token::LoginType* login)> systemConnected;
    std::function<void()> okToShowMsgGroup;
};

// What the handlers need beyond the socket.
struct ConfigParts {
    LoginContext* context = nullptr;
    ServiceMailbox* mailbox = nullptr;
    ConfigLogSink log;
    int tries = kIpcTries;  // polls per mailbox send and receive
    ConfigSignals signals;
    // Records the connected server in the settings (default: nothing).
    std::function<void(const QString& address)> writeManagerSettingInfo;
    // Reads the values of keys of a settings group (default: the registry).
    std::function<std::vector<std::string>(const std::string& group, const std::vector<std::string>& keys)>
        readSettings;
    // The token operations (default: token/module_helpers.h on the current module).
    std::function<bool(const std::uint8_t* list, std::size_t length, int zone)> storeServerTable;
    std::function<bool(const std::string& order, int zone)> setZoneRandomOrder;
    // Runs the connect script once the system is ready (default: nothing).
    std::function<void(const ScriptSettings& settings, bool guiMode)> runConnectScript;
    // The ready announcement's tone, 2,000 Hz for 100 ms (default: none;
    // the client's parts, GClientCore::configParts and
    // productionConfigParts, play it in the background by the GUI mode).
    std::function<void()> beep;
    // Runs the scripts (default: one of our own on logind's console user).
    ScriptRunner* scripts = nullptr;
    // Whether scripts the server sends run (default: [client]
    // allow_server_scripts of corvan.conf, which runs them unless it says no).
    std::optional<bool> allowServerScripts;
};

// [client] allow_server_scripts: false only for "0", "no", "false" or "off".
bool serverScriptsAllowed();

inline constexpr std::size_t kScriptRecordSize = 520;
inline constexpr std::size_t kScriptNameSize = 20;
inline constexpr std::size_t kScriptLineSize = 500;
inline constexpr int kScriptMinUserId = 100;

class AuthConfigurs : public LoginConfigurator {
public:
    explicit AuthConfigurs(ConfigLogSink log);
    explicit AuthConfigurs(ConfigParts parts);
    ~AuthConfigurs() override;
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
    bool handlePolicies(myTcpSocket& socket, const MessageHeader& header, SessionInfo& session) override;
    bool handleSpecificPolicies(myTcpSocket& socket, const MessageHeader& header, const SessionInfo& session,
                                std::vector<std::uint8_t>& content, std::vector<std::uint8_t>& aliases);
    bool handleAdvancedPolicies(myTcpSocket& socket, const SessionInfo& session);
    bool handleModernPolicies(myTcpSocket& socket, SessionInfo& session, int payloadLength) override;

    // Fills the process-wide access-rule list from specific-policy content.
    void readPolicies(std::span<const std::uint8_t> content);
    static void clearAccessRules();
    // Empties the process-wide online-wizard list (a session ended).
    static void clearOnlineWizardPolicies();
    // The policy processor's callback: replaces the online-wizard list.
    void setOnlineWizardPoliciesVector(const std::vector<policy::PolicyPublicStruct>& onlineWizPols);

    void setOnlinePolicies(const std::vector<policy::PolicyPublicStruct>& records);
    void appendOnlinePolicies(const std::vector<policy::PolicyPublicStruct>& records);
    const std::vector<std::uint8_t>& onlinePolicyBuffer() const { return onlinePolicies_; }
    std::vector<std::uint8_t> buildSystemPolicyBuffer() const;
    void addUserModulePolicies();
    void removeSystemPolicies();

    policy::ClientWizardPolicyProcessor& processor() { return processor_; }

    // The server list (MsgServerInfo), the server order (MsgServerList), the
    // DNS table (MsgDnsTable). `goOn` is cleared when the connection broke;
    // a DNS table that cannot be unpacked raises "DNS" and the unpacking
    // error, which fails the login.
    bool handleServerInfo(myTcpSocket& socket, const MessageHeader& header, SessionInfo& session,
                          bool& goOn) override;
    bool handleServerList(myTcpSocket& socket, const MessageHeader& header, const SessionInfo& session, bool& goOn);
    bool handleDnsTable(myTcpSocket& socket, const MessageHeader& header, const SessionInfo& session, bool& goOn);
    // Sets the machine's DNS servers (addresses as numbers whose most
    // significant byte is the first octet, 0 = none) through the service,
    // or restores them when `set` is false.
    void configDnsServers(bool set, std::uint32_t primary, std::uint32_t secondary);
    void readScriptOptions() override;

    // The login's seam: the session is the login context's.
    bool handleDnsTable(myTcpSocket& socket, const MessageHeader& header, bool& goOn) override;
    bool handleServerList(myTcpSocket& socket, const MessageHeader& header, bool& goOn) override;
    void setDnsServers(std::uint32_t primary, std::uint32_t secondary) override {
        configDnsServers(true, primary, secondary);
    }
    void restoreDns() override { configDnsServers(false, 0, 0); }
    void runPreconnectScript() override;
    // MsgScripts: the manager's script, written and run as the console user.
    bool handleScripts(myTcpSocket& socket, const MessageHeader& header) override;
    void systemReady();
    // Where the last DNS table file was written (empty when none was).
    const std::string& dnsTablePath() const { return dnsTablePath_; }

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
    std::unique_ptr<ScriptRunner> ownScripts_;
    policy::ClientWizardPolicyProcessor processor_;
    std::vector<std::uint8_t> onlinePolicies_;  // u32 LE total length, then records; empty at first
    std::string dnsFolder_;                     // private folder of the DNS table file
    std::string dnsTablePath_;
};

// The server build number: the last of the four version numbers of MsgHello.
inline std::uint16_t serverBuild(const SessionInfo& session) { return session.serverVersion[3]; }

}  // namespace corvan::client
