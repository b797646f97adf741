// The stored policies of every engine start: the modern policies kept on
// the token and in ModernPolicy.ini, the SPAD text files HSPAD.txt and
// GSPAD.txt, the policies kept in the registry, and the two catch-all
// Forward rules when no GSPAD.txt exists.
//
// A registry policy is one "Policy%d" string value under the "Policy" key,
// fields separated by blanks:
//   direction src srcmask dst dstmask protocol srcport dstport virtualip action
//   [hash mackey cipher cipherkey peer spi [outersrc outerdst]]
// The bracketed fields follow only for "APPLY"; the outer addresses only
// for outbound ("OUT") policies. Keys are 128 hexadecimal digits.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "policy/policy_public_struct.h"
#include "service/spad/spad.h"
#include "service/spad/startup_config.h"

namespace corvan::policy {
class ModernPolicyIniStore;
}

namespace corvan::service {

inline constexpr const char* kRegistryPolicyKey = "Software\\Telmoris Co.\\Corvan\\Client\\Policy";
inline constexpr const char* kActivePolicyValue = "Active Policy";

// The modern policies a start converts, in the order they are converted.
struct StoredModernPolicies {
    std::vector<policy::PolicyPublicStruct> server;  // list 0 of the token, ApplyTime 1
    std::vector<policy::PolicyPublicStruct> user;    // list 1 of the token, ApplyTime 1
    std::vector<policy::PolicyPublicStruct> ini;     // ModernPolicy.ini
    bool empty() const { return server.empty() && user.empty() && ini.empty(); }
};

// Gathers the stored modern policies: the token's two ApplyTime-1 files when
// a token with a module is present, and every record of the store. A token
// file that does not read leaves its list empty.
// `envelopePassword` opens the token's files (the [policy] setting in the service).
StoredModernPolicies GatherStoredModernPolicies(const CurrentTokenAccess& currentToken,
                                                policy::ModernPolicyIniStore& store, std::string_view envelopePassword);

// LoadStoredModernPolicies: gathers them and, unless all three are empty,
// hands them to `add` (convert in mode 1 and add at the front). True.
bool LoadStoredModernPolicies(const CurrentTokenAccess& currentToken, policy::ModernPolicyIniStore& store,
                              std::string_view envelopePassword,
                              const std::function<void(const StoredModernPolicies&)>& add);

// Converts the gathered policies in their order (server, user, ini; every
// enabled one) and adds the records at the front of the database.
// `localAddresses` in network byte order.
void AddStoredModernPolicies(Spad& spad, const StoredModernPolicies& stored, std::span<const uint32_t> localAddresses);

struct RegistryPolicySources {
    platform::Registry* registry = nullptr;
    std::filesystem::path hspad;  // HSPAD.txt
    std::filesystem::path gspad;  // GSPAD.txt
};

// One registry policy text as a policy; null when it names an Apply policy
// whose cipher the library does not know or whose keys are not 128
// hexadecimal digits (logged "\n Bad param in InitDSAD"). Security
// associations are not made here.
std::unique_ptr<EnginePolicy> ParseRegistryPolicy(Spad& spad, const std::string& text);

// LoadRegistryPolicies: HSPAD.txt to the priority lists, the registry
// policies, then GSPAD.txt to the ordinary lists, or the two default
// Forward rules when there is no GSPAD.txt.
void LoadRegistryPolicies(Spad& spad, const RegistryPolicySources& sources);

}  // namespace corvan::service
