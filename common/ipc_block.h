// The layout of the mailbox between the client and the service: two blocks
// of 102,412 bytes (request and reply) and a 4-byte section publishing the
// engine's UDP port; the command codes; the 56-byte engine status record.
// Layout only: the service's command thread and the client's send and
// receive both build on it, so neither has to link the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::common::mailbox {

constexpr std::size_t kPayloadSize = 102400;

struct IpcBlock {
    std::uint8_t payload[kPayloadSize];
    std::int32_t length;   // payload length in bytes
    std::int32_t full;     // 1 = a message waits for the reader
    std::int32_t command;  // command code
};
static_assert(sizeof(IpcBlock) == 102412);
static_assert(offsetof(IpcBlock, length) == 102400);
static_assert(offsetof(IpcBlock, full) == 102404);
static_assert(offsetof(IpcBlock, command) == 102408);

constexpr std::size_t kLengthOffset = offsetof(IpcBlock, length);
constexpr std::size_t kFullOffset = offsetof(IpcBlock, full);
constexpr std::size_t kCommandOffset = offsetof(IpcBlock, command);

inline constexpr const char* kRequestSection = "Global\\Shared_ClientManager_ClientService_for_Send_G4";
inline constexpr const char* kReplySection = "Global\\Shared_ClientManager_ClientService_for_Recv_G4";
inline constexpr const char* kPortSection = "Global\\GIS_G4";
constexpr std::size_t kPortSectionSize = 4;
// The client-updater block: byte 0 set when an announcement waits, bytes
// 1..500 the announcement. Made by the service like the others, so that no
// desktop user makes an object the others then trust.
inline constexpr const char* kUpdaterSection = "Global\\CUS_G4";
constexpr std::size_t kUpdaterSectionSize = 501;

// Named locks of the instance (platform/named_lock.h) around the mailbox.
// Every mailbox user holds the exchange lock from placing a request to
// taking its reply, so requests and replies of two processes never cross.
// A client holds the session lock from its session information (105) to its
// logout (110); the service takes the lock's being free as the sign that a
// logged-in client is gone.
inline constexpr const char* kExchangeLockName = "Corvan Mailbox Exchange";
inline constexpr const char* kSessionLockName = "Corvan Mailbox Session";

enum Command : std::int32_t {
    IpcPing = 100,
    IpcPingReply = 101,
    IpcPolicyBegin = 102,
    IpcPolicyChunk = 103,
    IpcSessionInfo = 105,
    IpcPolicyBufferFull = 106,
    IpcPoliciesAdded = 108,
    IpcPoliciesFailed = 109,
    IpcApplySimplePolicies = 107,
    IpcUserLogout = 110,
    IpcUserLogoutReply = 111,
    IpcDnsHosts = 113,
    IpcDnsHostsUpdated = 114,
    IpcDnsHostsNotUpdated = 115,
    IpcAdvancedPolicies = 116,
    IpcAdvancedPoliciesAdded = 117,
    IpcAdvancedPoliciesFailed = 118,
    IpcDeleteOwnerPolicies = 119,
    IpcOwnerPoliciesDeleted = 120,
    IpcStatusQuery = 121,
    IpcStatusReply = 122,
    // Diagnostics of our own, beside the status: the policies the engine
    // holds, as text (one line each, no keys). A service without it ignores
    // the code, so the asking side times out.
    IpcPolicyListQuery = 123,
    IpcPolicyListReply = 124,
    IpcSetUdpPort = 1000,
    IpcEngineReady = 1002,
    IpcEngineReadyReply = 1003,
    IpcSetDnsServers = 1005,
    IpcDnsServersSet = 1006,
    IpcDnsServersNotSet = 1007,
    IpcResetDnsServers = 1008,
    IpcDnsServersReset = 1009,
    IpcDnsServersNotReset = 1010,
    IpcWizardPolicies = 1011,
    IpcWizardPoliciesAdded = 1012,
    IpcWizardPoliciesFailed = 1013,
    IpcSystemPolicies = 1014,
    IpcSystemPoliciesStored = 1015,
    IpcSystemPoliciesFailed = 1016,
};

// Byte counters of tunnel traffic, returned by IpcStatusQuery.
#pragma pack(push, 1)
struct EngineStatus {
    std::uint8_t reserved0[12];
    std::uint32_t tunnelInBytes;   // owner id 0
    std::uint32_t tunnelOutBytes;  // owner id 0
    std::uint8_t reserved1[20];
    std::uint64_t ownerInBytes;    // owner id other than 0
    std::uint64_t ownerOutBytes;
};
#pragma pack(pop)
static_assert(sizeof(EngineStatus) == 56);
static_assert(offsetof(EngineStatus, tunnelInBytes) == 12);
static_assert(offsetof(EngineStatus, tunnelOutBytes) == 16);
static_assert(offsetof(EngineStatus, ownerInBytes) == 40);
static_assert(offsetof(EngineStatus, ownerOutBytes) == 48);

// The session addresses of IpcSessionInfo: a 16-byte head and an alias list.
struct SessionInfo {
    std::uint32_t localAddress = 0;   // network byte order
    std::uint32_t serverAddress = 0;  // network byte order
    std::uint32_t ownerId = 0;
    std::uint32_t aliasBytes = 0;     // n
    std::uint8_t aliases[260] = {};
};
constexpr std::size_t kSessionHeadSize = 16;
constexpr std::size_t kAliasAreaSize = 260;

}  // namespace corvan::common::mailbox
