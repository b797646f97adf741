#include "platform/packet_filter.h"

#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"
#include "platform/short_lock.h"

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
// Blocks move between a thread's own cache and the shared list a run at a
// time, so the shared list's lock is taken once per run, not per frame (a
// reader allocates what the workers free).
class BlockPool {
public:
    static constexpr size_t kKeep = 4096;
    static constexpr size_t kRun = 32;

    BlockPool() { free_.reserve(kKeep); }
    ~BlockPool() {
        for (void* p : free_) ::operator delete(p);
    }
    // Up to `count` blocks into `out`; how many it gave.
    size_t takeRun(void** out, size_t count) {
        std::lock_guard g(mutex_);
        size_t n = 0;
        for (; n < count && !free_.empty(); ++n) {
            out[n] = free_.back();
            free_.pop_back();
        }
        return n;
    }
    void giveRun(void* const* blocks, size_t count) {
        size_t i = 0;
        {
            std::lock_guard g(mutex_);
            for (; i < count && free_.size() < kKeep; ++i) free_.push_back(blocks[i]);
        }
        for (; i < count; ++i) ::operator delete(blocks[i]);
    }

private:
    ShortLock mutex_;
    std::vector<void*> free_;
};

BlockPool& blockPool() {
    // Never destroyed: blocks may be freed by threads that outlive static destruction.
    static BlockPool* pool = new BlockPool;
    return *pool;
}

// A thread's own blocks: at most two runs. The cache itself is trivially
// destructible, so a block freed while the thread's or the process's objects
// are being destroyed still finds it; the thread's ending gives its blocks
// back to the shared list and sends later frees there directly.
struct BlockCache {
    static constexpr size_t kSize = 2 * BlockPool::kRun;
    void* blocks[kSize];
    size_t count;
    bool ended;
};
thread_local BlockCache tCache{};

struct BlockCacheEnd {
    bool armed = false;  // set on the thread's first use, which registers the ending
    ~BlockCacheEnd() {
        blockPool().giveRun(tCache.blocks, tCache.count);
        tCache.count = 0;
        tCache.ended = true;
    }
};
thread_local BlockCacheEnd tCacheEnd;

void* takeBlock() {
    BlockCache& c = tCache;
    if (c.count == 0) {
        if (c.ended) {
            void* one = nullptr;
            return blockPool().takeRun(&one, 1) ? one : ::operator new(sizeof(PacketBlock));
        }
        tCacheEnd.armed = true;
        c.count = blockPool().takeRun(c.blocks, BlockPool::kRun);
        if (c.count == 0) return ::operator new(sizeof(PacketBlock));
    }
    return c.blocks[--c.count];
}

void giveBlock(void* p) {
    BlockCache& c = tCache;
    if (c.ended) {
        blockPool().giveRun(&p, 1);
        return;
    }
    if (c.count == BlockCache::kSize) {
        c.count -= BlockPool::kRun;
        blockPool().giveRun(c.blocks + c.count, BlockPool::kRun);
    }
    if (c.count == 0) tCacheEnd.armed = true;
    c.blocks[c.count++] = p;
}

}  // namespace

size_t PacketFilter::readBatch(AdapterHandle adapter, PacketBlock* const* blocks, size_t count) {
    size_t read = 0;
    while (read < count && readPacket(adapter, *blocks[read])) ++read;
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
    if (!kPoolBlocks || size != sizeof(PacketBlock)) return ::operator new(size);
    return takeBlock();
}

void PacketBlock::operator delete(void* block) noexcept {
    if (!block) return;
    if (!kPoolBlocks) {
        ::operator delete(block);
        return;
    }
    giveBlock(block);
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
