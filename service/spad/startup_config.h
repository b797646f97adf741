// The engine's configuration at every start: the 192-byte EngineConfig from
// the token that is present or from the User Security File (identifier 4096
// of the module's free memory), and the PAT server list from the registry
// or from that configuration.
//
// The engine keeps its copy of the block in the block's own (host) byte
// order and converts what it uses; the PAT list is filled in the same order
// here, and ToNetworkOrder gives the block with every field the engine
// reads in network order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_config.h"
#include "common/settings.h"
#include "platform/registry.h"
#include "token/login_type.h"

namespace corvan::service {

// Runs a function with the current token object (null when none), under
// the lock that guards the token objects.
using CurrentTokenAccess = std::function<void(const std::function<void(token::LoginType*)>&)>;

inline constexpr const char* kPatServerKey = "Software\\Telmoris Co.\\Corvan\\Client\\PATServer";
inline constexpr const char* kPatActiveValue = "Active";
inline constexpr std::size_t kPatTextLimit = 50;

// [engine] config_default_text: the text the two text fields of a default
// configuration hold ("tovi" when missing; at most 16 bytes are kept).
std::string EngineConfigDefaultText(const common::Settings& settings);

// DefaultEngineConfig: port 999, virtual-IP pool 10.252.0.0/255.252.0.0,
// both texts `text`, every other byte 0.
common::EngineConfig DefaultEngineConfig(std::string_view text = common::EngineConfig::kDefaultText);

// ReadEngineConfig: the module's block read into a default configuration;
// true when the read succeeded and the pool's network agrees with its mask.
bool ReadEngineConfig(token::LoginType& login);

struct EngineConfigSources {
    CurrentTokenAccess currentToken;
    // A User Security File object (LoginTypeUSF unless a test gives another).
    std::function<std::unique_ptr<token::LoginType>()> makeUsf;
    // Lets a token that has just been attached settle.
    std::chrono::milliseconds settle{1500};
    // Sleeps; false when the engine stops meanwhile.
    std::function<bool(std::chrono::milliseconds)> wait;
};

// LoadEngineConfig: true when a stored block was read into `config`; where
// nothing was read the configuration keeps what it held.
bool LoadEngineConfig(common::EngineConfig& config, const EngineConfigSources& sources);

// LoadPatServers: the PAT list of `config` from the registry's "PATServer"
// key when it is active, else the configuration's own; logs which.
void LoadPatServers(common::EngineConfig& config, platform::Registry& registry,
                    const std::function<void(const std::string&)>& log);

// The PAT servers of a configuration, network order, up to the first 0.
std::vector<uint32_t> PatServers(const common::EngineConfig& config);

// The block in network order: the fields at 10, 12, 16, 18, 84, 88, the PAT
// list and the seven values at 124, with the two list ends set to 0.
common::EngineConfig ToNetworkOrder(const common::EngineConfig& config);

}  // namespace corvan::service
