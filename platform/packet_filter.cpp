#include "platform/packet_filter.h"

#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"

namespace corvan::platform {

uint32_t readMtuDecrement() {
    const auto value = processRegistry().dword(RegistryRoot::LocalMachine, kMtuDecrementKey, kMtuDecrementValue);
    // A decrement that leaves less than the smallest IPv4 datagram every host
    // must take (576 bytes) of a 1,500-byte wire would break the stack side.
    if (!value || *value > 1500 - 576) return kDefaultMtuDecrement;
    return *value;
}

std::unique_ptr<PacketFilter> openPacketFilter(const PacketFilterSettings& settings) {
    if (settings.kind == "linux") return openLinuxPacketFilter(settings.interfaces);
    auto kit = std::make_unique<memkit::MemoryPacketFilter>(std::make_shared<memkit::MemoryNetwork>());
    if (settings.kind != "memory") kit->setDevice(false);
    return kit;
}

}  // namespace corvan::platform
