// RegistrySettings: the client's accessor for its per-user options in the
// registry (platform/registry.h, the process registry, opened afresh for
// every call). Groups are slash paths under the root: "ClientOptions//
// Scripts//" names the key ClientOptions\Scripts, doubled and trailing
// separators collapsing. A fixed group, when set, replaces the group
// argument of every read and write.
//
// Stored forms: integers as DWORD, texts as strings, booleans as the text
// "true" or "false". Every read answers text: a DWORD as its signed decimal
// digits, a missing value (or key) as the empty text. A store that cannot
// be written gives silent writes, as the settings store of the original
// client did: only an empty key or an empty map is refused.
//
// Below the accessor: the client's option keys as named constants, and the
// readers that turn their texts into what the session uses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/registry.h"

namespace corvan::client::settings {

using SettingValue = std::variant<std::int32_t, std::string, bool>;

class RegistrySettings {
public:
    static constexpr const char* kUserRoot = "HKEY_CURRENT_USER\\Software\\Telmoris Co.\\Corvan\\";
    static constexpr const char* kMachineRoot = "HKEY_LOCAL_MACHINE\\Software\\Telmoris Co.\\Corvan\\";
    static constexpr const char* kMachineRoot4 = "HKEY_LOCAL_MACHINE\\Software\\Telmoris Co.\\Corvan4\\";

    RegistrySettings();

    void setGroup(std::string group) { fixedGroup_ = std::move(group); }
    void setLocation(std::string path, std::int32_t scope, std::int32_t format);
    void selectUserRoot() { path_ = kUserRoot; }
    void selectMachineRoot() { path_ = kMachineRoot; }
    void selectMachineRoot4() { path_ = kMachineRoot4; }
    const std::string& path() const { return path_; }
    std::int32_t scope() const { return scope_; }
    std::int32_t format() const { return format_; }

    bool writeValue(const std::string& group, const std::string& key, const SettingValue& value);
    // Every entry in the map's key order; false for an empty map.
    bool writeValues(const std::string& group, const std::map<std::string, SettingValue>& values);
    std::string readValue(const std::string& group, const std::string& key);
    std::vector<std::string> readValues(const std::string& group, const std::vector<std::string>& keys);

private:
    struct Place {
        platform::RegistryRoot root;
        std::string key;   // backslash path under the root
        std::string name;  // the value's name
    };
    bool place(const std::string& group, const std::string& key, Place& out) const;
    void write(platform::Registry& registry, const std::string& group, const std::string& key,
               const SettingValue& value);

    std::int32_t scope_ = 0;
    std::int32_t format_ = 0;
    std::string path_ = kUserRoot;
    std::string fixedGroup_;
};

// The client's option keys under the user root.
namespace keys {
inline constexpr const char* kClientOptions = "ClientOptions";
inline constexpr const char* kScripts = "ClientOptions//Scripts//";
inline constexpr const char* kZoneHostName = "ClientOptions//ZoneHostName//";
inline constexpr const char* kManagerConnectionStatus = "ManagerConnectionStatus";
inline constexpr const char* kManagerSettingInfo = "ManagerSettingInfo";

// ClientOptions
inline constexpr const char* kAuthType = "AuthType";                  // text "0", "1" or "4"
inline constexpr const char* kReconnectType = "ReconnectType";        // integer 0/1
inline constexpr const char* kModuleLess = "ModuleLess";              // integer 0/1
inline constexpr const char* kFilePath = "FilePath";                  // text
inline constexpr const char* kKeepAliveTimeout = "KeepAliveTimeout";  // decimal seconds
inline constexpr const char* kStyle = "Style";                        // text
inline constexpr const char* kH2HLoginStatus = "H2HLoginStatus";      // boolean
inline constexpr const char* kLogEnable = "LogEnable";                // integer
inline constexpr const char* kClientLog = "clientLog";                // integer
inline constexpr const char* kLogSize = "logSize";                    // integer
inline constexpr const char* kLogPath = "logPath";                    // text
inline constexpr const char* kLoginTypeTovi2 = "LoginTypeTovi2";      // 0 token, 1 file, 2 none
inline constexpr const char* kLoginToWindows = "LoginToWindows";      // integer
inline constexpr const char* kStartByService = "StartByService";      // integer
inline constexpr const char* kAttachModule = "AttachModule";          // integer

// ClientOptions\Scripts
inline constexpr const char* kAllowPreconnectScript = "Allow_preconnectscript";
inline constexpr const char* kAllowConnectScript = "Allow_connectscript";
inline constexpr const char* kAllowDisconnectScript = "Allow_disconnectscript";
inline constexpr const char* kPreconnectScript = "Preconnectscript";
inline constexpr const char* kConnectScript = "Connectscript";
inline constexpr const char* kDisconnectScript = "Disconnectscript";
inline constexpr const char* kPreconnectScriptTimeout = "Preconnectscript_timeout";
inline constexpr const char* kConnectScriptTimeout = "Connectscript_timeout";
inline constexpr const char* kDisconnectScriptTimeout = "Disconnectscript_timeout";

// ClientOptions\ZoneHostName
inline constexpr const char* kHostNameEnable = "HostNameEnable";  // integer
inline constexpr const char* kZonePrefix = "Zone";                // + the zone's digit: "a$b$c"

// ManagerConnectionStatus
inline constexpr const char* kStatus = "status";  // "Login" or "Logout"
// ManagerSettingInfo
inline constexpr const char* kUserId = "User_ID";
inline constexpr const char* kServerIp = "Server_IP";
inline constexpr const char* kServerPort = "Server_Port";
}  // namespace keys

// How the session reads the options (each opens the user root afresh).
// KeepAliveTimeout: a decimal number of at least 1, else 30.
int keepAliveTimeoutSeconds();
// ModuleLess as the session states read it: the text "1" (so a DWORD 1
// and a string "1" both count).
bool moduleLessByText();
// ReconnectType: "0" or empty is no, anything else yes.
bool reconnectEnabled();
// H2HLoginStatus: "false", "0" or empty is off, anything else on.
bool h2hLoginEnabled();
// Style: empty is "Plastique".
std::string styleName();
// Script switches ("1" is allowed) and timeouts (decimal, else 0), by the
// key names above.
bool scriptAllowed(const char* allowKey);
int scriptTimeout(const char* timeoutKey);

}  // namespace corvan::client::settings
