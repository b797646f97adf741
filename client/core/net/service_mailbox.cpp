#include "client/core/net/service_mailbox.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/instance.h"

namespace corvan::client {
namespace mb = common::mailbox;

IpcBlock ReplyBlock{};

namespace {

struct Sections {
    std::string instance;
    SharedMemoryObject send{mb::kRequestSection, sizeof(IpcBlock)};
    SharedMemoryObject recv{mb::kReplySection, sizeof(IpcBlock)};
    SharedMemoryObject enginePort{mb::kPortSection, mb::kPortSectionSize};
    SharedMemoryObject updater{kUpdaterSection, kUpdaterBlockSize};
};

std::mutex sectionsMutex;
std::unique_ptr<Sections> currentSections;
// Sections of an earlier instance, kept for references handed out before.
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

std::recursive_mutex& exchangeMutex() {
    static std::recursive_mutex m;
    return m;
}

std::atomic<long long> pollMs{100};

void pollPause() { std::this_thread::sleep_for(servicePollInterval()); }

// Waits while the word at `offset` of `section` equals `busy`; false when it
// still does after `tries` polls.
bool waitWhile(const platform::SharedSection& section, std::size_t offset, std::uint32_t busy, int tries) {
    for (int polls = 0; section.load(offset) == busy; ++polls) {
        if (polls >= tries) return false;
        pollPause();
    }
    return true;
}

}  // namespace

int serviceTries(std::int32_t command) {
    return command == mb::IpcPing || command == mb::IpcStatusQuery ? kQuickServiceTries : kServiceTries;
}

SharedMemoryObject& EnginePortBlock() { return sections().enginePort; }
SharedMemoryObject& UpdaterBlock() { return sections().updater; }
SharedMemoryObject& SendBlock() { return sections().send; }
SharedMemoryObject& RecvBlock() { return sections().recv; }

std::uint32_t publishedEnginePort() {
    const SharedMemoryObject& port = EnginePortBlock();
    return port.handle() ? port.handle()->load(0) : 0;
}

std::chrono::milliseconds servicePollInterval() { return std::chrono::milliseconds(pollMs.load()); }

void setServicePollInterval(std::chrono::milliseconds interval) { pollMs.store(interval.count()); }

ServiceExchange::ServiceExchange() : lock_(exchangeMutex()) {}
ServiceExchange::~ServiceExchange() = default;

bool sendToService(std::int32_t command, std::uint32_t length, const void* payload, int tries) {
    ServiceExchange hold;
    if (length > mb::kPayloadSize || (length > 0 && payload == nullptr)) return false;
    const platform::SharedSection* out = SendBlock().handle();
    const platform::SharedSection* in = RecvBlock().handle();
    if (!out || !in) return false;
    if (!waitWhile(*out, mb::kFullOffset, 1, tries)) return false;
    // The service has finished every earlier request: a reply still waiting
    // is a late one that its caller gave up on.
    if (in->load(mb::kFullOffset) == 1) in->store(mb::kFullOffset, 0);
    out->store(mb::kLengthOffset, length);
    out->store(mb::kCommandOffset, static_cast<std::uint32_t>(command));
    if (length > 0) std::memcpy(out->data(), payload, length);
    out->store(mb::kFullOffset, 1);
    return true;
}

bool receiveFromService(IpcBlock& destination, int tries) {
    ServiceExchange hold;
    destination.command = 0;
    destination.length = 0;
    const platform::SharedSection* in = RecvBlock().handle();
    if (!in) return false;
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
    destination.length = static_cast<std::int32_t>(length);
    destination.command = command;
    in->store(mb::kFullOffset, 0);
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
