// The mailbox client: the one side of the service mailbox that every user of
// it shares (the client, corvan-policyfeed and the simulator's peer).
//
// It reaches the service through four named shared memory sections, files
// that the service makes in its section folder (platform/shared_section.h);
// they are opened on first use and opened again when the service has made
// them anew (a restarted service), and only when they and their folder
// belong to root or to this user and nobody else may write them
// (shared_memory_object.h). A section that somebody cuts short while it is
// mapped shows zeros and fails the exchange that meets it (mailboxProblem()
// says which), never ends the process; it is opened again at the next
// exchange:
//   EnginePortBlock  "Global\GIS_G4"   4 bytes: the engine's UDP port (u32,
//                                      host order), written by the service
//   UpdaterBlock     "Global\CUS_G4"   501 bytes: byte 0 is 1 when an update
//                                      announcement waits, bytes 1..500 hold it
//   Send block       one IpcBlock the client writes (requests)
//   Recv block       one IpcBlock the service writes (replies)
// ReplyBlock is an IpcBlock in ordinary memory that most callers receive
// replies into.
//
// One exchange: sendToService places a request, receiveFromService takes the
// reply. Each side writes a block's full flag last and clears it only after
// copying the data; each try is one poll of servicePollInterval() (100 ms).
// Callers use 50 tries for IpcPing and IpcStatusQuery and 200 for every other
// command (serviceTries()).
//
// The mailbox pairs no request with its reply, so its users guarantee it:
//   - One exchange at a time across processes: the instance's named lock
//     kExchangeLockName is held from placing a request until its reply is
//     taken (or its receive gives up), and from the start of a transfer
//     (IpcPolicyBegin with a length) to the reply of its closing command.
//     Waiting for it counts against the call's tries.
//   - Inside the process, one lock: hold a ServiceExchange from the first
//     send to the end of the last receive (and while reading ReplyBlock);
//     sendToService and receiveFromService take it for their own duration.
//     While a ServiceExchange is held the named lock is kept too.
//   - A reply still waiting in the Recv block when a request is placed
//     belongs to an earlier exchange whose caller gave up (or to somebody
//     who set the flag and never takes it): it is dropped before waiting for
//     the Send block, since the service may be waiting for it to go before
//     it finishes the request there, and again once the Send block is empty.
//     (The Send block being empty means the service has finished every
//     earlier request, so no earlier reply can arrive after that point.)
//   - A reply with command code 0 is never taken; a reply whose length lies
//     outside the payload area is dropped and not taken.
//
// A client that places its session information (IpcSessionInfo) holds the
// instance's session lock (kSessionLockName) until its logout is answered
// (IpcUserLogoutReply) or the process ends; the service takes a free lock
// with a session open as the client's going without a logout.
//
// A process that changes its instance name (tests do) gets the sections of
// the new instance on the next use; references handed out before stay valid
// and keep the old instance's sections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/core/net/shared_memory_object.h"
#include "common/ipc_block.h"

namespace corvan::client {

using common::mailbox::IpcBlock;

using common::mailbox::kUpdaterSection;
constexpr std::size_t kUpdaterBlockSize = common::mailbox::kUpdaterSectionSize;
constexpr std::size_t kUpdaterTextOffset = 1;
constexpr std::size_t kUpdaterTextSize = 500;

// Try counts of the callers.
constexpr int kQuickServiceTries = 50;  // IpcPing, IpcStatusQuery
constexpr int kServiceTries = 200;      // every other command
int serviceTries(std::int32_t command);

// The process's sections (opened on first use, and again when the service
// has made them anew since: at each call and at the start of an exchange).
SharedMemoryObject& EnginePortBlock();
SharedMemoryObject& UpdaterBlock();
SharedMemoryObject& SendBlock();
SharedMemoryObject& RecvBlock();

// The process's reply copy; read it only while holding a ServiceExchange.
extern IpcBlock ReplyBlock;

// The engine's UDP port as the service published it; 0 when the section
// does not exist or was cut short.
std::uint32_t publishedEnginePort();

// The wait between two polls (100 ms; tests shorten it).
std::chrono::milliseconds servicePollInterval();
void setServicePollInterval(std::chrono::milliseconds interval);

// True when the service's Send, Recv and port sections are open (opened
// again first when the service has made them anew); mailboxProblem() says
// why not.
bool mailboxReachable();

// Why the last exchange could not reach the service's sections or take the
// exchange lock (the section's name and the reason); "" when it could.
std::string mailboxProblem();

// True while this process holds the session lock of the current instance.
bool holdsSessionLock();

// Holds the process's mailbox for one exchange.
class ServiceExchange {
public:
    ServiceExchange();
    ~ServiceExchange();
    ServiceExchange(const ServiceExchange&) = delete;
    ServiceExchange& operator=(const ServiceExchange&) = delete;

private:
    std::unique_lock<std::recursive_mutex> lock_;
};

// Places a request of `length` payload bytes (at most 102,400) in the Send
// block. False, the block untouched, when it stayed full for every try, the
// section does not exist or the length is too large.
bool sendToService(std::int32_t command, std::uint32_t length, const void* payload, int tries);
inline bool sendToService(std::int32_t command, std::span<const std::uint8_t> payload, int tries) {
    return sendToService(command, static_cast<std::uint32_t>(payload.size()), payload.data(), tries);
}

// Takes the reply from the Recv block into `destination` (command code,
// length and that many payload bytes). False when no reply came within the
// tries or the reply was not taken (see above); the destination's command
// code and length are 0 then.
bool receiveFromService(IpcBlock& destination, int tries);

// The reply a closing or plain command is answered with on success; 0 for a
// command that has no reply or no success code of its own.
std::int32_t successReplyOf(std::int32_t command);

// One whole exchange under the lock, the reply returned by value (safe to
// use from any thread without touching ReplyBlock). nullopt when the request
// could not be placed or no reply came. tries < 0: serviceTries(command).
struct ServiceReply {
    std::int32_t command = 0;
    std::vector<std::uint8_t> payload;
};
std::optional<ServiceReply> exchangeWithService(std::int32_t command, std::span<const std::uint8_t> payload = {},
                                                int tries = -1);

}  // namespace corvan::client
