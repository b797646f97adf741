#include "platform/packet_filter.h"

#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"

#include <mutex>
#include <new>
#include <vector>

namespace corvan::platform {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoolBlocks = false;
#else
constexpr bool kPoolBlocks = true;
#endif
#else
constexpr bool kPoolBlocks = true;
#endif

// Free blocks kept for reuse; beyond the bound they go back to the heap.
class BlockPool {
public:
    static constexpr size_t kKeep = 4096;

    BlockPool() { free_.reserve(kKeep); }
    ~BlockPool() {
        for (void* p : free_) ::operator delete(p);
    }
    void* take() {
        {
            std::lock_guard g(mutex_);
            if (!free_.empty()) {
                void* p = free_.back();
                free_.pop_back();
                return p;
            }
        }
        return ::operator new(sizeof(PacketBlock));
    }
    void give(void* p) {
        {
            std::lock_guard g(mutex_);
            if (free_.size() < kKeep) {
                free_.push_back(p);
                return;
            }
        }
        ::operator delete(p);
    }

private:
    std::mutex mutex_;
    std::vector<void*> free_;
};

BlockPool& blockPool() {
    // Never destroyed: blocks may be freed by threads that outlive static destruction.
    static BlockPool* pool = new BlockPool;
    return *pool;
}

}  // namespace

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
    if (!kPoolBlocks || size != sizeof(PacketBlock)) return ::operator new(size);
    return blockPool().take();
}

void PacketBlock::operator delete(void* block) noexcept {
    if (!block) return;
    if (!kPoolBlocks) {
        ::operator delete(block);
        return;
    }
    blockPool().give(block);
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
