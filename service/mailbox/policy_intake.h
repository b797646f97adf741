// Policy intake: what the service does with the policy buffers the client
// hands over through the mailbox. Every handler runs on the mailbox thread,
// receives the records without the buffer's length word (the command server
// has checked it) and raises std::runtime_error with a "Z_ERR ..." text on
// failure, which becomes the command's failure reply.
//
//   106  policy images          -> InitESAD, one policy each
//   107  simple policy records  -> SO, SI, DI, DO policies of the session's owner
//   1011 modern policy records  -> converted (start-up mode) and AddPol, prepending
//   1014 modern policy records  -> the system policy store (next engine start)
//   102 with 0xFFFFFFFF         -> the system policy store is emptied
//   116  engine records         -> AddPol into a freshly restarted engine
//   119  owner id               -> DelPol of the owner's policies
//
// A transfer that would take the engine past its policy limit (Spad) is
// refused whole; so is a 1014 with more enabled policies than the limit.
//
// Copies of records that carry keys are wiped once used.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "policy/modern_policy_ini_store.h"
#include "service/engine/engine.h"
#include "service/mailbox/command_server.h"
#include "service/spad/engine_policy.h"

namespace corvan::service::mailbox {

inline constexpr std::size_t kSimplePolicyRecordSize = 288;

// One simple policy record (288 bytes), read field by field.
struct SimplePolicyRecord {
    std::uint32_t peer = 0;      // network order
    std::uint32_t peerMask = 0;  // or the range end
    std::uint8_t protocol = 0;
    std::uint8_t outboundMacKey[64] = {};
    std::uint8_t outboundCipherKey[64] = {};
    std::uint8_t inboundMacKey[64] = {};
    std::uint8_t inboundCipherKey[64] = {};
    std::uint32_t spiBase = 0;
    std::uint32_t portLow = 0;   // low 16 bits, host order; 0xFFFFFFFF = any
    std::uint32_t portHigh = 0;
    std::uint32_t algorithms = 0;  // 0 Forward, 0xFFFFFFFF Reject, else hash << 16 | cipher
    std::uint8_t compress = 0;
    std::uint8_t peerRange = 0;

    static SimplePolicyRecord read(std::span<const std::uint8_t, kSimplePolicyRecordSize> bytes);
    void wipe();
};

// The alias rule: with a non-empty alias list, a single-address selector,
// the outer destination mode or the outer destination that names one of the
// server's aliases becomes the server's address.
void ReplacePeerAliases(const SessionInfo& session, EnginePolicy& policy);

class PolicyIntake {
public:
    // `systemStore` may be null: 1014 and the clear then fail.
    PolicyIntake(Engine& engine, policy::ModernPolicyIniStore* systemStore);

    // How long 116 waits for the engine's restart, and how often it looks.
    void setEngineWait(std::chrono::milliseconds limit, std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
        engineWait_ = limit;
        enginePoll_ = poll;
    }
    // Ends the waits of 116 early (the service is stopping).
    void setCancelled(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

    void addPolicies(std::span<const std::uint8_t> images);                                   // 106
    void addSimplePolicies(std::span<const std::uint8_t> records, const SessionInfo& session);  // 107
    void addWizardPolicies(std::span<const std::uint8_t> records);                            // 1011
    void storeSystemPolicies(std::span<const std::uint8_t> records);                          // 1014
    void clearSystemPolicies();                                                               // 102
    void applyAdvancedPolicies(std::span<const std::uint8_t> records, std::size_t count);      // 116
    void deletePoliciesOfOwner(std::uint32_t owner);                                          // 119

private:
    // Refuses, with one log line and the failure text "\nZ_ERR TOO MANY
    // <what> = <count> , <limit> ", a transfer that would leave the engine
    // holding more policies than its limit. checkRoom runs inside the
    // Changes scope of the additions it guards.
    [[noreturn]] void refuse(const char* what, std::size_t count, std::size_t limit);
    void checkRoom(const char* what, std::size_t incoming);
    void addToDatabase(std::unique_ptr<EnginePolicy> policy, const SessionInfo* session);
    bool waitFor(const std::function<bool()>& done);
    void log(const char* text);

    Engine& engine_;
    policy::ModernPolicyIniStore* store_;
    std::chrono::milliseconds engineWait_{30000};
    std::chrono::milliseconds enginePoll_{10};
    std::function<bool()> cancelled_;
};

// Fills the policy hooks of the mailbox (106, 107, 116, 119, 1011, 1014 and
// the clear of 102) from `intake`.
void bindIntake(MailboxHooks& hooks, PolicyIntake& intake);

}  // namespace corvan::service::mailbox
