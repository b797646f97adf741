// Moves policy records to the service.
//
// The worker reads the token's two module policy lists (server-sent, list 0,
// and user-made, list 1) through a ModulePolicyManager on the session's
// current login object, copies records into a transfer buffer, and sends a
// buffer of any size to the service as one mailbox transfer:
//   1. IpcPolicyBegin with the total length (u32)
//   2. IpcPolicyChunk for each 102,400 bytes of the buffer (the last one
//      shorter; none for a total of 0)
//   3. the closing command that names what the buffer holds
//   4. one reply
// The whole transfer is one mailbox exchange: no other thread's request or
// reply comes in between.
//
// Only the closing command's own success reply (1012 for 1011, 1015 for 1014,
// ...) counts as success; a failure reply, any other reply, no reply, or a
// request that could not be placed raises "Service not responding.", the
// last one at once, without sending the rest of the transfer.
//
// Records carry keys: the transfer buffer is wiped before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "policy/policy_public_struct.h"
#include "token/login_type.h"

namespace corvan::client {

// The text a failed transfer or engine-ready wait raises.
class ServiceNotResponding : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* kTransferFailedText = "Service not responding.";
inline constexpr const char* kEngineNotReadyText = "Service not responding";

class ModulePolicyWorker {
public:
    // The session's current login object (may give null: the reads fail).
    using LoginSource = std::function<token::LoginType*()>;
    // A line for the log file only; the default writes it to the process log.
    using LogLine = std::function<void(const std::string&)>;

    static constexpr std::size_t kChunkSize = 102400;
    static constexpr int kReadyAttempts = 5;

    explicit ModulePolicyWorker(LoginSource login, LogLine log = {});
    virtual ~ModulePolicyWorker();
    ModulePolicyWorker(const ModulePolicyWorker&) = delete;
    ModulePolicyWorker& operator=(const ModulePolicyWorker&) = delete;

    // Replace `records` with list 0 (server) or list 1 (user) of the token.
    // False, the vector untouched and nothing logged, when the list cannot
    // be read completely.
    bool readServerModulePolicies(std::vector<policy::PolicyPublicStruct>& records);
    bool readUserModulePolicies(std::vector<policy::PolicyPublicStruct>& records);

    // Copies record i to offset + 272 * i of `buffer`. Throws
    // std::out_of_range, copying nothing, when the records do not fit.
    static void copyRecords(const std::vector<policy::PolicyPublicStruct>& records, std::vector<std::uint8_t>& buffer,
                            std::size_t offset);

    // Sends the first `total` bytes of `buffer` (which it takes over, wipes
    // and frees) and closes the transfer with `closing`. `failure` is the
    // closing command's failure reply. Raises ServiceNotResponding.
    // Throws std::invalid_argument for a total beyond the buffer or a closing
    // command with no success reply.
    void sendPolicies(std::uint32_t total, std::vector<std::uint8_t> buffer, std::int32_t closing,
                      std::int32_t failure);

    // Asks the service to restart the engine and waits for its ready reply
    // (IpcEngineReady, up to five receives for IpcEngineReadyReply). Raises
    // ServiceNotResponding when it does not come.
    void waitServiceReady();

    // Tries of each send and receive (200; tests shorten it).
    void setTries(int tries) { tries_ = tries; }

private:
    bool readList(std::uint16_t list, std::vector<policy::PolicyPublicStruct>& records, const char* what);

    LoginSource login_;
    LogLine log_;
    int tries_;
};

}  // namespace corvan::client
