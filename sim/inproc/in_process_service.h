// The VPN service in the test's own process, for client tests that want the
// real thing behind the mailbox: the packet engine on the in-memory
// packet-filter kit (one adapter, its stack and wire recorded), the packet
// stages, the mailbox's command thread with the engine and policy-intake
// hooks, and a system policy store in a private folder.
//
// By default it makes its own private instance (CORVAN_INSTANCE with the
// process id in it, runtime, data and log folders in a mkdtemp folder), so
// the client's mailbox functions reach this service and no other. The
// hosts file and resolver configuration it changes are files of its own
// temporary folder. Make and
// drop it on the test's main thread (SetUp/TearDown): the instance changes
// the process's environment.
//
// The client side polls at its own interval; a test usually shortens it
// (client/core/net/service_mailbox.h, setServicePollInterval).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ipc_block.h"

namespace corvan::platform {
class MemoryRegistry;
namespace memkit {
class MemoryPacketFilter;
}
}  // namespace corvan::platform
namespace corvan::policy {
class ModernPolicyIniStore;
}
namespace corvan::testing {
class PrivateInstance;
class TempFolder;
}  // namespace corvan::testing
namespace corvan::service {
class Engine;
namespace mailbox {
class CommandServer;
}
}  // namespace corvan::service

namespace corvan::sim {

class InProcessService {
public:
    struct Options {
        bool ownInstance = true;          // false: the caller's instance (environment) holds
        std::uint16_t port = 4500;        // the engine's UDP port
        std::uint32_t localAddress = 0x0200000A;  // 10.0.0.2, network order
        std::string storePassword = "in-process service store";
        std::chrono::milliseconds poll{1};        // the command thread's poll
        std::chrono::milliseconds engineWait{10000};
    };

    // One policy of the engine's database, as the engine lists it.
    struct ListedPolicy {
        // "inbound priority", "inbound", "outbound priority", "outbound", or
        // the address tree: "source in", "source out", "destination in",
        // "destination out"
        std::string list;
        std::uint32_t owner = 0;
        std::uint32_t kind = 0;
        std::uint32_t action = 0;
        std::string listing;  // the engine log's listing line
    };

    // Starts everything; throws std::runtime_error with the reason when the
    // engine or the mailbox does not come up.
    InProcessService();
    explicit InProcessService(Options options);
    ~InProcessService();  // stops the command thread, then the engine; unlinks the mailbox
    InProcessService(const InProcessService&) = delete;
    InProcessService& operator=(const InProcessService&) = delete;

    service::Engine& engine();
    service::mailbox::CommandServer& commands();
    platform::memkit::MemoryPacketFilter& kit();
    policy::ModernPolicyIniStore& systemStore();
    const std::filesystem::path& folder() const;
    // The service's hosts file and resolver configuration (in the folder,
    // never the machine's) and the system policy store's folder.
    std::filesystem::path hostsFile() const;
    std::filesystem::path resolvConf() const;
    std::filesystem::path policyFolder() const;

    // Every request the command thread took, in order (command codes), and
    // their declared lengths.
    std::vector<std::int32_t> receivedCommands() const;
    std::vector<std::int32_t> receivedLengths() const;
    void clearReceived();
    // Waits until at least `count` requests were taken; false on time-out.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The policies of the engine's four lists in list order, then those of
    // its four address trees (the session's own policies live there).
    std::vector<ListedPolicy> policies();
    // The session block the last IpcSessionInfo left.
    common::mailbox::SessionInfo session() const;
    // The engine's status record, as IpcStatusQuery answers it.
    common::mailbox::EngineStatus status() const;
    // The engine log lines the mailbox wrote (failure texts of the intake).
    std::vector<std::string> logLines() const;

private:
    struct Parts;
    Options options_;
    std::unique_ptr<Parts> parts_;
    mutable std::mutex mutex_;
    std::vector<std::int32_t> commands_;
    std::vector<std::int32_t> lengths_;
    std::vector<std::string> log_;
};

}  // namespace corvan::sim
