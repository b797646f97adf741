#include "client/core/net/service_mailbox.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/instance.h"
#include "platform/named_lock.h"

namespace corvan::client {
namespace mb = common::mailbox;

IpcBlock ReplyBlock{};

namespace {

struct Sections {
    std::string instance;
    // What was under the four names just before they were opened (taken
    // first: an object replaced in between shows as a change next time).
    std::vector<std::pair<dev_t, ino_t>> seen = identities();
    SharedMemoryObject send{mb::kRequestSection, sizeof(IpcBlock)};
    SharedMemoryObject recv{mb::kReplySection, sizeof(IpcBlock)};
    SharedMemoryObject enginePort{mb::kPortSection, mb::kPortSectionSize};
    SharedMemoryObject updater{kUpdaterSection, kUpdaterBlockSize};

    // True when somebody cut one of them short under its mapping.
    bool damaged() const {
        for (const SharedMemoryObject* o : {&send, &recv, &enginePort, &updater})
            if (o->handle() && o->handle()->damaged()) return true;
        return false;
    }

    static std::vector<std::pair<dev_t, ino_t>> identities() {
        std::vector<std::pair<dev_t, ino_t>> ids;
        for (const char* name : {mb::kRequestSection, mb::kReplySection, mb::kPortSection, kUpdaterSection}) {
            dev_t device = 0;
            ino_t inode = 0;
            if (!platform::SharedSection::identify(name, device, inode)) device = 0, inode = 0;
            ids.emplace_back(device, inode);
        }
        return ids;
    }
};

std::mutex sectionsMutex;
std::unique_ptr<Sections> currentSections;
// Sections of an earlier instance or of an earlier start of the service,
// kept for references handed out before.
std::vector<std::unique_ptr<Sections>> retiredSections;

Sections& sections() {
    std::string instance = platform::instanceName();
    std::lock_guard<std::mutex> g(sectionsMutex);
    if (!currentSections || currentSections->instance != instance) {
        if (currentSections) retiredSections.push_back(std::move(currentSections));
        currentSections = std::make_unique<Sections>();
        currentSections->instance = instance;
    }
    return *currentSections;
}

// Opens the sections again when other objects are under their names now
// (the service made them anew, or they are there at last), or when one was
// cut short under its mapping.
void refreshSections() {
    sections();  // of the current instance
    std::lock_guard<std::mutex> g(sectionsMutex);
    if (Sections::identities() == currentSections->seen && !currentSections->damaged()) return;
    auto fresh = std::make_unique<Sections>();
    fresh->instance = currentSections->instance;
    retiredSections.push_back(std::move(currentSections));
    currentSections = std::move(fresh);
}

// The exchange across processes and threads (see the header).
struct ExchangeState {
    std::recursive_mutex mutex;  // the process's lock, outermost
    // Guarded by mutex:
    int depth = 0;         // ServiceExchange objects alive on the holding thread
    bool pending = false;  // a request is out whose reply (or transfer) is still to come
    std::unique_ptr<platform::NamedLock> lock;
    std::unique_ptr<platform::NamedLock> sessionLock;
    std::string problem;
};

ExchangeState& exchangeState() {
    static ExchangeState state;
    return state;
}

std::atomic<long long> pollMs{100};

void pollPause() { std::this_thread::sleep_for(servicePollInterval()); }

// The reason an exchange over `section` cannot go on: somebody cut it short
// under the mapping. False when it is whole.
bool cut(const platform::SharedSection& section) {
    if (!section.damaged()) return false;
    exchangeState().problem = section.name() + ": cut short by another process; the service makes it anew";
    return true;
}

// Waits while the word at `offset` of `section` equals `busy`; false when it
// still does after `tries` polls, or the section was cut.
bool waitWhile(const platform::SharedSection& section, std::size_t offset, std::uint32_t busy, int tries) {
    for (int polls = 0; section.load(offset) == busy; ++polls) {
        if (polls >= tries || cut(section)) return false;
        pollPause();
    }
    return !cut(section);
}

// A lock object of the current instance's lock folder, opened again when
// the instance changed (and it is not held).
bool openLock(std::unique_ptr<platform::NamedLock>& lock, const char* name, std::string& problem) {
    const std::filesystem::path dir = platform::machineLockDir();
    if (lock && (lock->held() || lock->path().parent_path() == dir)) return true;
    std::error_code ec;
    lock = platform::NamedLock::open(name, ec, dir);
    if (!lock) problem = (dir / platform::lockFileName(name)).string() + ": " + ec.message();
    return lock != nullptr;
}

// Takes the exchange lock for this process (mutex held), waiting at most
// `tries` polls; then makes sure of the sections.
bool takeExchange(int tries) {
    ExchangeState& x = exchangeState();
    if (x.lock && x.lock->held()) return true;
    if (!openLock(x.lock, mb::kExchangeLockName, x.problem)) return false;
    const long long waitMs = std::max(0LL, static_cast<long long>(tries) * servicePollInterval().count());
    const auto got = x.lock->lock(static_cast<int>(std::min<long long>(waitMs, INT32_MAX)));
    if (got != platform::LockResult::Acquired) {
        x.problem = got == platform::LockResult::Timeout ? "another process kept the mailbox busy"
                                                         : x.lock->path().string() + ": cannot be locked";
        return false;
    }
    refreshSections();
    return true;
}

// The sections of an exchange, or false with the reason kept.
bool reachSections(const platform::SharedSection*& out, const platform::SharedSection*& in) {
    ExchangeState& x = exchangeState();
    Sections& s = sections();
    out = s.send.handle();
    in = s.recv.handle();
    if (out && in) return !cut(*out) && !cut(*in);
    x.problem = !out ? s.send.note() : s.recv.note();
    return false;
}

// After this request, the exchange goes on: a reply is to come, or the
// transfer is open.
bool exchangeGoesOn(std::int32_t command, std::uint32_t length, const void* payload) {
    if (command == mb::IpcPolicyBegin) {
        std::uint32_t total = 0;
        if (length >= 4) std::memcpy(&total, payload, 4);
        return length >= 4 && total != 0xFFFFFFFFu;
    }
    return command == mb::IpcPolicyChunk || command == mb::IpcPolicyListQuery || successReplyOf(command) != 0;
}

void takeSessionLock() {
    ExchangeState& x = exchangeState();
    if (x.sessionLock && x.sessionLock->held()) {
        if (x.sessionLock->path().parent_path() == platform::machineLockDir()) return;
        x.sessionLock->unlock();  // an earlier instance's
    }
    std::string problem;
    // Held by another client: the service watches that one; this session goes on unwatched.
    if (openLock(x.sessionLock, mb::kSessionLockName, problem)) x.sessionLock->lock(0);
}

void dropSessionLock() {
    ExchangeState& x = exchangeState();
    if (x.sessionLock) x.sessionLock->unlock();
}

}  // namespace

int serviceTries(std::int32_t command) {
    return command == mb::IpcPing || command == mb::IpcStatusQuery ? kQuickServiceTries : kServiceTries;
}

// Each accessor looks first whether the service has made its sections
// (anew) since they were opened.
SharedMemoryObject& EnginePortBlock() {
    refreshSections();
    return sections().enginePort;
}
SharedMemoryObject& UpdaterBlock() {
    refreshSections();
    return sections().updater;
}
SharedMemoryObject& SendBlock() {
    refreshSections();
    return sections().send;
}
SharedMemoryObject& RecvBlock() {
    refreshSections();
    return sections().recv;
}

std::uint32_t publishedEnginePort() {
    const SharedMemoryObject& port = EnginePortBlock();
    if (!port.handle()) return 0;
    const std::uint32_t value = port.handle()->load(0);
    return port.handle()->damaged() ? 0 : value;
}

std::chrono::milliseconds servicePollInterval() { return std::chrono::milliseconds(pollMs.load()); }

void setServicePollInterval(std::chrono::milliseconds interval) { pollMs.store(interval.count()); }

ServiceExchange::ServiceExchange() : lock_(exchangeState().mutex) { ++exchangeState().depth; }

ServiceExchange::~ServiceExchange() {
    ExchangeState& x = exchangeState();
    if (--x.depth == 0 && !x.pending && x.lock) x.lock->unlock();
}

bool mailboxReachable() {
    ServiceExchange hold;
    ExchangeState& x = exchangeState();
    refreshSections();
    const platform::SharedSection* out = nullptr;
    const platform::SharedSection* in = nullptr;
    if (!reachSections(out, in)) return false;
    const SharedMemoryObject& port = sections().enginePort;
    if (!port.handle()) {
        x.problem = port.note();
        return false;
    }
    if (cut(*port.handle())) return false;
    x.problem.clear();
    return true;
}

std::string mailboxProblem() {
    ServiceExchange hold;
    return exchangeState().problem;
}

bool holdsSessionLock() {
    ServiceExchange hold;
    const ExchangeState& x = exchangeState();
    return x.sessionLock && x.sessionLock->held() &&
           x.sessionLock->path().parent_path() == platform::machineLockDir();
}

bool sendToService(std::int32_t command, std::uint32_t length, const void* payload, int tries) {
    ServiceExchange hold;
    ExchangeState& x = exchangeState();
    if (length > mb::kPayloadSize || (length > 0 && payload == nullptr)) return false;
    x.problem.clear();
    if (!takeExchange(tries)) return false;
    const platform::SharedSection* out = nullptr;
    const platform::SharedSection* in = nullptr;
    if (!reachSections(out, in)) {
        x.pending = false;
        return false;
    }
    // With the exchange lock no earlier exchange is still going on: a reply
    // waiting now is one its caller gave up on (or one set by somebody who
    // never takes it), and the service may be waiting for it to go before it
    // finishes the request in the Send block.
    if (in->load(mb::kFullOffset) == 1) in->store(mb::kFullOffset, 0);
    if (!waitWhile(*out, mb::kFullOffset, 1, tries)) {
        x.pending = false;
        return false;
    }
    // The service has finished every earlier request: a reply still waiting
    // is a late one that its caller gave up on.
    if (in->load(mb::kFullOffset) == 1) in->store(mb::kFullOffset, 0);
    // The service looks at the session lock when it reads the session information.
    if (command == mb::IpcSessionInfo) takeSessionLock();
    out->store(mb::kLengthOffset, length);
    out->store(mb::kCommandOffset, static_cast<std::uint32_t>(command));
    if (length > 0) std::memcpy(out->data(), payload, length);
    out->store(mb::kFullOffset, 1);
    // Cut while it was written: the request reached nobody.
    if (cut(*out)) {
        x.pending = false;
        return false;
    }
    x.pending = exchangeGoesOn(command, length, payload);
    return true;
}

bool receiveFromService(IpcBlock& destination, int tries) {
    ServiceExchange hold;
    ExchangeState& x = exchangeState();
    destination.command = 0;
    destination.length = 0;
    // Whatever happens here, this exchange is over.
    struct Done {
        ExchangeState& x;
        ~Done() { x.pending = false; }
    } done{x};
    if (!takeExchange(tries)) return false;
    const platform::SharedSection* out = nullptr;
    const platform::SharedSection* in = nullptr;
    if (!reachSections(out, in)) return false;
    if (!waitWhile(*in, mb::kFullOffset, 0, tries)) return false;
    auto command = static_cast<std::int32_t>(in->load(mb::kCommandOffset));
    if (command == 0) return false;
    std::uint32_t length = in->load(mb::kLengthOffset);
    if (length > mb::kPayloadSize) {
        // Not a reply the service writes: drop it so the service can go on.
        in->store(mb::kFullOffset, 0);
        return false;
    }
    if (length > 0) std::memcpy(destination.payload, in->data(), length);
    // Cut while it was read: what was copied is not the reply.
    if (cut(*in)) return false;
    destination.length = static_cast<std::int32_t>(length);
    destination.command = command;
    in->store(mb::kFullOffset, 0);
    if (command == mb::IpcUserLogoutReply) dropSessionLock();
    return true;
}

std::int32_t successReplyOf(std::int32_t command) {
    switch (command) {
    case mb::IpcPing: return mb::IpcPingReply;
    case mb::IpcPolicyBufferFull:
    case mb::IpcApplySimplePolicies: return mb::IpcPoliciesAdded;
    case mb::IpcUserLogout: return mb::IpcUserLogoutReply;
    case mb::IpcDnsHosts: return mb::IpcDnsHostsUpdated;
    case mb::IpcAdvancedPolicies: return mb::IpcAdvancedPoliciesAdded;
    case mb::IpcDeleteOwnerPolicies: return mb::IpcOwnerPoliciesDeleted;
    case mb::IpcStatusQuery: return mb::IpcStatusReply;
    case mb::IpcEngineReady: return mb::IpcEngineReadyReply;
    case mb::IpcSetDnsServers: return mb::IpcDnsServersSet;
    case mb::IpcResetDnsServers: return mb::IpcDnsServersReset;
    case mb::IpcWizardPolicies: return mb::IpcWizardPoliciesAdded;
    case mb::IpcSystemPolicies: return mb::IpcSystemPoliciesStored;
    default: return 0;
    }
}

std::optional<ServiceReply> exchangeWithService(std::int32_t command, std::span<const std::uint8_t> payload,
                                                int tries) {
    if (tries < 0) tries = serviceTries(command);
    ServiceExchange hold;
    if (!sendToService(command, payload, tries)) return std::nullopt;
    if (!receiveFromService(ReplyBlock, tries)) return std::nullopt;
    ServiceReply reply;
    reply.command = ReplyBlock.command;
    reply.payload.assign(ReplyBlock.payload, ReplyBlock.payload + ReplyBlock.length);
    return reply;
}

}  // namespace corvan::client
