// The service's settings from the configuration file, sections [service]
// and [registry]; the environment overrides each for tests and the demo.
//
//   [service] unit_dir        unit directory of -i/-d (CORVAN_UNIT_DIR; default /etc/systemd/system)
//   [service] stop_limit_ms   how long a stop may take, a start in progress
//                             included (CORVAN_STOP_LIMIT_MS; default 30000)
//   [service] lock_group      the group of the VPN users: the service's shared
//                             objects and folders are theirs (CORVAN_LOCK_GROUP;
//                             empty: the service's own group)
//   [engine] packet_filter    the kit: memory or linux (default memory)
//   [engine] config_default_text  the texts of a default engine configuration ("tovi")
//   [engine] interfaces       the Linux kit's managed interfaces, blank- or comma-separated;
//                             empty: the interface of the default route at start
//   [engine] builtin_role     client or server: which half of the port-792
//                             conversation the built-in policies serve (default client)
//   [engine] packet_priority  load: the packet threads run in the lowest real-time
//                             band while they carry a sustained load with bulk
//                             frames in it (platform/load_priority.h); normal: they
//                             never leave the normal band (default load)
//   [engine] max_policies     the most policies the engine holds, and so the most
//                             one transfer of the mailbox may deliver (default
//                             4096, Spad::kDefaultPolicyLimit)
//   [registry] machine_database, user_database   (CORVAN_MACHINE_REGISTRY,
//                             CORVAN_USER_REGISTRY; defaults in platform/sqlite_registry.h)
//
// A missing configuration file leaves the defaults; a malformed one, or a
// value that is not a number where one is needed, is an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/packet_filter.h"
#include "platform/secure_buffer.h"
#include "service/spad/builtin_policies.h"
#include "service/spad/spad.h"

namespace corvan::service {

struct ServiceSettings {
    std::filesystem::path unitDir;
    std::chrono::milliseconds stopLimit{30000};
    std::filesystem::path machineRegistry;
    std::filesystem::path userRegistry;
    platform::PacketFilterSettings packetFilter;
    std::string engineConfigText;
    std::optional<platform::SecretString> builtinPassphrase;  // [engine] builtin_passphrase
    BuiltinRole builtinRole = BuiltinRole::Client;            // [engine] builtin_role
    bool raiseUnderLoad = true;                               // [engine] packet_priority
    size_t maxPolicies = Spad::kDefaultPolicyLimit;           // [engine] max_policies
    std::string lockGroup;                                    // [service] lock_group
    std::string source;  // the configuration file the settings came from, for messages

    // The file named by Paths::configFile(); nullopt with `error` set when
    // it is malformed.
    static std::optional<ServiceSettings> load(std::string& error);
    static std::optional<ServiceSettings> loadFrom(const std::filesystem::path& file, std::string& error);
};

// Whether `password` is the [policy] envelope_password the configuration
// file ships with, a value everyone can read: the service warns once at
// start when it runs on it.
bool IsShippedEnvelopePassword(std::string_view password);
inline constexpr const char* kShippedEnvelopeWarning =
    "[policy] envelope_password is the value shipped with Corvan, which anyone can read: every stored policy "
    "is sealed under a public password. Set a value of your own in ";

// The Linux kit with no interface named manages the interface of the default
// route, asked of `lookup` (the name, or empty with its error set) when the
// service starts. Returns the line the service logs about it; empty when the
// settings name their interfaces or use another kit.
using DefaultInterfaceLookup = std::function<std::string(std::string& error)>;
std::string ChooseDefaultInterface(platform::PacketFilterSettings& settings,
                                   const DefaultInterfaceLookup& lookup = platform::defaultRouteInterface);

}  // namespace corvan::service
