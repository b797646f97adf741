#include "service/spad/spad_cache.h"

#include <arpa/inet.h>

#include <exception>
#include <vector>

namespace corvan::service {
namespace {

template <typename T>
int cmp(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

bool PolicyPacket::laterFragment() const { return (ntohs(flagsAndFragment) & 0x1FFF) != 0; }

int CompareCacheKey(const SpadCacheKey& a, const SpadCacheKey& b) {
    if (int c = cmp(a.source, b.source)) return c;
    if (int c = cmp(a.destination, b.destination)) return c;
    if (int c = cmp(a.protocol, b.protocol)) return c;
    if (int c = cmp(a.sourcePort, b.sourcePort)) return c;
    if (int c = cmp(a.destinationPort, b.destinationPort)) return c;
    if (int c = cmp(a.tunnelOrigin, b.tunnelOrigin)) return c;
    if (int c = cmp(a.tunnelOriginPort, b.tunnelOriginPort)) return c;
    return cmp(a.fragment, b.fragment);
}

SpadCacheKey MakeCacheKey(const PolicyPacket& p) {
    SpadCacheKey k;
    k.source = p.source;
    k.destination = p.destination;
    k.protocol = p.protocol;
    k.sourcePort = p.sourcePort;
    k.destinationPort = p.destinationPort;
    if ((p.protocol == 6 || p.protocol == 17) && p.laterFragment()) {
        k.fragment = 1;
        k.sourcePort = 0;
        k.destinationPort = 0;
    }
    k.tunnelOrigin = p.tunnelOrigin;
    k.tunnelOriginPort = p.tunnelOriginPort;
    return k;
}

int SpadCache::compareEntries(const void* a, const void* b, void*) {
    return CompareCacheKey(static_cast<const Entry*>(a)->key, static_cast<const Entry*>(b)->key);
}

SpadCache::SpadCache() : tree_(&SpadCache::compareEntries) {}

SpadCache::~SpadCache() {
    std::vector<Entry*> entries;
    tree_.forEach([&](void* item) { entries.push_back(static_cast<Entry*>(item)); });
    tree_.clear();
    for (Entry* e : entries) delete e;
}

void SpadCache::store(int worker, const PolicyPacket& packet, EnginePolicy* policy, std::shared_ptr<NavInfo> nav,
                      uint32_t generation, bool keep, bool inbound) {
    const SpadCacheKey key = MakeCacheKey(packet);
    {
        std::lock_guard g(cacheLock_);
        std::lock_guard t(tree_.lock());
        current_.store(generation, std::memory_order_release);
        Entry probe;
        probe.key = key;
        if (auto* e = static_cast<Entry*>(tree_.find(&probe))) {
            write(worker + 1, " CacheUpdate");
            if (inbound) {
                e->inbound = policy;
                e->inboundStamp = generation;
            } else {
                e->outbound = policy;
                e->outboundStamp = generation;
                e->nav = std::move(nav);
            }
        } else {
            write(worker + 1, " CacheInsert");
            auto* fresh = new Entry;
            fresh->key = key;
            (inbound ? fresh->inbound : fresh->outbound) = policy;
            fresh->nav = std::move(nav);
            fresh->inboundStamp = fresh->outboundStamp = generation;
            fresh->keep = keep;
            if (tree_.insert(fresh)) {
                // Cannot happen under the cache lock; kept as the report it always was.
                if (sl_)
                    sl_("\na duplicate found when adding to Spadcache; this may happen if more than one cpu is used "
                        "and two too cuncurrecnt same packet is received and processed ");
                delete fresh;
            }
        }
    }
    policy->cacheKeys.pushBack(key);
    if (policy->cacheKeys.count() > kMaxCacheKeysPerPolicy) {
        SpadCacheKey oldest;
        if (policy->cacheKeys.popFront(oldest)) detachPolicy(oldest, policy);
    }
}

CacheResult SpadCache::lookup(const PolicyPacket& packet) {
    CacheResult r;
    Entry probe;
    probe.key = MakeCacheKey(packet);
    std::lock_guard t(tree_.lock());
    auto* e = static_cast<Entry*>(tree_.find(&probe));
    if (!e) return r;
    const uint32_t current = currentStamp();
    const bool valid = e->keep || (packet.received ? e->inboundStamp >= current : e->outboundStamp >= current);
    if (!valid) return r;
    r.inbound = e->inbound;
    r.outbound = e->outbound;
    r.nav = e->nav;
    r.inboundStamp = e->inboundStamp;
    r.outboundStamp = e->outboundStamp;
    r.keep = e->keep;
    return r;
}

int64_t SpadCache::findVirtualAddress(const SpadCacheKey& key) {
    try {
        Entry probe;
        probe.key = key;
        std::lock_guard t(tree_.lock());
        auto* e = static_cast<Entry*>(tree_.find(&probe));
        if (!e || !e->nav || e->nav->svip == 0xFFFFFFFFu) return 0;
        return e->nav->svip;
    } catch (const std::exception&) {
        return -1;
    }
}

void SpadCache::detachPolicy(const SpadCacheKey& key, const EnginePolicy* policy) {
    std::lock_guard g(cacheLock_);
    detachLocked(key, policy);
}

bool SpadCache::forgetOutbound(const SpadCacheKey& key) {
    EnginePolicy* policy = nullptr;
    {
        std::lock_guard g(cacheLock_);
        std::lock_guard t(tree_.lock());
        Entry probe;
        probe.key = key;
        auto* e = static_cast<Entry*>(tree_.find(&probe));
        if (!e || !e->outbound) return false;
        policy = e->outbound;
        e->outbound = nullptr;
        e->outboundStamp = 0;
        e->nav.reset();
        if (!e->inbound) {
            tree_.remove(e);
            delete e;
        }
    }
    policy->cacheKeys.remove(key);
    return true;
}

void SpadCache::detachLocked(const SpadCacheKey& key, const EnginePolicy* policy) {
    std::lock_guard t(tree_.lock());
    Entry probe;
    probe.key = key;
    auto* e = static_cast<Entry*>(tree_.find(&probe));
    if (!e) return;
    if (e->inbound == policy) {
        e->inbound = nullptr;
        e->inboundStamp = 0;
    } else if (e->outbound == policy) {
        e->outbound = nullptr;
        e->outboundStamp = 0;
        e->nav.reset();
    }
    if (!e->inbound && !e->outbound) {
        tree_.remove(e);
        delete e;  // drops this entry's NavInfo reference only
    }
}

void SpadCache::releasePolicyKeys(EnginePolicy& policy, const std::function<void(uint32_t)>& releaseVirtual) {
    // The virtual addresses are released after the cache's locks are let go:
    // a worker's look-up takes the NAT lock first and the cache's second.
    std::vector<uint32_t> virtualAddresses;
    {
        std::lock_guard keys(keysLock_);
        SpadCacheKey key;
        while (policy.cacheKeys.popFront(key)) {
            std::lock_guard g(cacheLock_);
            if (IsOutboundKind(policy.kind)) {
                std::lock_guard t(tree_.lock());
                Entry probe;
                probe.key = key;
                auto* e = static_cast<Entry*>(tree_.find(&probe));
                if (e && e->outbound == &policy && e->nav && e->nav->svip != 0 && e->nav->svip != 0xFFFFFFFFu) {
                    virtualAddresses.push_back(e->nav->svip);
                    // Only this entry's reference goes; other entries keep theirs.
                    e->nav.reset();
                }
            }
            detachLocked(key, &policy);
        }
    }
    if (releaseVirtual) {
        for (uint32_t address : virtualAddresses) releaseVirtual(address);
    }
}

}  // namespace corvan::service
