#include "platform/packet_filter.h"

#include "platform/object_pool.h"
#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"

namespace corvan::platform {

size_t PacketFilter::readBatch(AdapterHandle adapter, PacketBlock* const* blocks, size_t count) {
    size_t read = 0;
    while (read < count && readPacket(adapter, *blocks[read])) ++read;
    return read;
}

size_t PacketFilter::exchangeBatch(AdapterHandle adapter, std::unique_ptr<PacketBlock>* const* slots,
                                   size_t count) {
    size_t read = 0;
    while (read < count && readPacket(adapter, **slots[read])) ++read;
    return read;
}

size_t PacketFilter::sendBatchToAdapter(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count) {
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i)
        if (sendToAdapter(adapter, *blocks[i])) ++sent;
    return sent;
}

size_t PacketFilter::sendBatchToStack(AdapterHandle adapter, const PacketBlock* const* blocks, size_t count) {
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i)
        if (sendToStack(adapter, *blocks[i])) ++sent;
    return sent;
}

void* PacketBlock::operator new(std::size_t size) {
    if (size != sizeof(PacketBlock)) return ::operator new(size);
    return ObjectPool<sizeof(PacketBlock)>::take();
}

void PacketBlock::operator delete(void* block) noexcept {
    ObjectPool<sizeof(PacketBlock)>::give(block);
}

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
