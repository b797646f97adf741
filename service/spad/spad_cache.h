// The SPAD cache: per flow, the inbound and outbound policy (and NavInfo)
// the flow got, so that later packets of the flow skip the search.
//
// Entries of general-kind policies age with the database's generation: a
// store sets the current stamp to the generation it is given, and an entry
// whose stamp for the packet's direction is below the current stamp is not
// used. Entries of specific-kind policies carry the keep flag and never age.
//
// Lock order: cache lock, then the tree's lock. Look-ups take only the tree
// lock and read the entry under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "service/base/locked_avl_tree.h"
#include "service/spad/engine_policy.h"

namespace corvan::service {

// What the policy search needs of a packet (filled from the dispatch's
// parsed view). Multi-byte fields as they stand in the frame (network order).
struct PolicyPacket {
    uint32_t source = 0;
    uint32_t destination = 0;
    uint8_t protocol = 0;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    uint16_t flagsAndFragment = 0;  // IPv4 flags and fragment offset
    uint32_t tunnelOrigin = 0;
    uint16_t tunnelOriginPort = 0;
    uint32_t owner = 0;     // owner id of whatever claimed the packet, 0 before
    bool received = false;  // receive direction (from the network)

    bool laterFragment() const;
};

// The outbound stage's view of a NAT or virtual-address association. Cache
// entries hold references; the last reference frees it.
// Addresses in network order. svip and owner may change while other
// workers read them: both are read and written through std::atomic_ref.
struct NavInfo {
    uint32_t svip = 0;      // SVIP: static virtual address, 0 when none
    uint32_t peer = 0;      // NIp: outer source of the client's tunnel packets
    uint16_t peerPort = 0;  // NPrt: their outer UDP source port
    uint32_t owner = 0;     // UID: owner id of the traffic
    uint32_t real = 0;      // RIP: the client's real inner source address
    uint32_t vip = 0;       // VIP: assigned from the pool, 0 when none
    uint32_t pat = 0;       // PIP: the PAT server address the client used, 0 when none
};

struct CacheResult {
    EnginePolicy* inbound = nullptr;
    EnginePolicy* outbound = nullptr;
    std::shared_ptr<NavInfo> nav;
    uint32_t inboundStamp = 0;
    uint32_t outboundStamp = 0;
    bool keep = false;
};

// Key order: source, destination, protocol, source port, destination port,
// tunnel origin, tunnel origin port, fragment flag (unsigned raw values).
int CompareCacheKey(const SpadCacheKey& a, const SpadCacheKey& b);
SpadCacheKey MakeCacheKey(const PolicyPacket& p);

class SpadCache {
public:
    // index 0 = engine log, w + 1 = worker w's log.
    using Log = std::function<void(int index, std::string_view text)>;

    SpadCache();
    ~SpadCache();
    SpadCache(const SpadCache&) = delete;
    SpadCache& operator=(const SpadCache&) = delete;

    void setLog(Log log) { log_ = std::move(log); }
    // SL.txt (the duplicate report) and gips_Error.txt lines.
    void setSlWriter(std::function<void(std::string_view)> w) { sl_ = std::move(w); }
    void setErrorWriter(std::function<void(std::string_view)> w) { error_ = std::move(w); }

    // SpadCacheStore followed by the policy's key list: the key is appended
    // to the policy's CacheKeys, and past 10,000 keys the oldest is
    // detached from its entry.
    void store(int worker, const PolicyPacket& packet, EnginePolicy* policy, std::shared_ptr<NavInfo> nav,
               uint32_t generation, bool keep, bool inbound);
    // SpadCacheLookup: all zero on a miss or a stale entry.
    CacheResult lookup(const PolicyPacket& packet);
    // SpadCacheFind: the cached NavInfo's SVIP (network order) when set and
    // not 0xFFFFFFFF, else 0; -1 when the search failed with an exception
    // (the caller then releases nothing).
    int64_t findVirtualAddress(const SpadCacheKey& key);
    void detachPolicy(const SpadCacheKey& key, const EnginePolicy* policy);
    // ReverseVIPCheck's part: the entry of `key` forgets its outbound policy,
    // stamp and NavInfo, and the key leaves that policy's CacheKeys. True
    // when the entry had an outbound policy.
    bool forgetOutbound(const SpadCacheKey& key);
    // ReleasePolicyCacheKeys: detaches the policy from every entry it was
    // stored with. For outbound kinds, an entry's virtual address is handed
    // to `releaseVirtual` and the entry's NavInfo reference dropped.
    void releasePolicyKeys(EnginePolicy& policy, const std::function<void(uint32_t)>& releaseVirtual);

    void setCurrentStamp(uint32_t stamp) { current_.store(stamp, std::memory_order_release); }
    uint32_t currentStamp() const { return current_.load(std::memory_order_acquire); }
    size_t count() { return tree_.count(); }

private:
    struct Entry {
        SpadCacheKey key;
        EnginePolicy* inbound = nullptr;
        EnginePolicy* outbound = nullptr;
        std::shared_ptr<NavInfo> nav;
        uint32_t inboundStamp = 0;
        uint32_t outboundStamp = 0;
        bool keep = false;
    };
    static int compareEntries(const void* a, const void* b, void* param);
    void detachLocked(const SpadCacheKey& key, const EnginePolicy* policy);
    void write(int index, std::string_view text) {
        if (log_) log_(index, text);
    }

    std::mutex cacheLock_;
    std::mutex keysLock_;  // the global cache-keys lock of ReleasePolicyCacheKeys
    LockedAvlTree tree_;
    std::atomic<uint32_t> current_{0};
    Log log_;
    std::function<void(std::string_view)> sl_;
    std::function<void(std::string_view)> error_;
};

}  // namespace corvan::service
