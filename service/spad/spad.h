// Spad: the engine's policy database. Policies stand in four lists (the two
// priority lists of built-in and SPAD-file policies, the inbound and the
// outbound list of records) and in address trees (SI and SO by source, DI
// and GO/DO by destination) with an owner tree over those, plus the SPI tree
// for inbound tunnel policies. The database owns every policy it holds.
//
// Changes (InitESAD, DelPol) run while every worker's processor lock is
// held, so a worker, which searches under its own processor lock, never sees
// a half-changed container. A series of changes that must not interleave
// with others (AddPol, the start-up loads, Clear) runs inside a Changes
// scope, which holds those locks once for the whole series.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/base/locked_avl_tree.h"
#include "service/spad/engine_policy.h"
#include "service/spad/spad_cache.h"

namespace corvan::service {

using PolicyList = std::deque<EnginePolicy*>;

// What the database needs of the engine around it.
struct SpadEnvironment {
    int workers = 1;
    uint16_t port = 0;  // engine UDP port, host order
    // Takes every processor lock in index order; empty: no locking.
    std::function<std::vector<std::unique_lock<std::mutex>>()> lockAllProcessors;
    // index 0 = engine log, w + 1 = worker w's log.
    std::function<void(int index, std::string_view text)> log;
    // Whether log `index` is on, so a line is only made for a log that takes
    // it; empty: every log is.
    std::function<bool(int index)> logOn;
    std::function<void(std::string_view)> errorLine;  // gips_Error.txt
    std::function<void(std::string_view)> slLine;     // SL.txt
    // Route request to a tunnel peer (network order); true when sent.
    std::function<bool(uint32_t peer)> routeRequest;
    // Gives a virtual address (network order) back to the pool.
    std::function<void(uint32_t address)> releaseVirtualAddress;
};

class Spad {
public:
    explicit Spad(SpadEnvironment env);
    ~Spad();  // Clear()
    Spad(const Spad&) = delete;
    Spad& operator=(const Spad&) = delete;

    // Local IPv4 addresses (network order) that "ME" selectors match; set
    // while no worker runs.
    void setLocalAddresses(const std::vector<uint32_t>& addresses);
    uint32_t firstLocalAddress() const { return local_[0]; }
    void setPort(uint16_t hostOrder) { env_.port = hostOrder; }
    uint16_t port() const { return env_.port; }
    int workers() const { return env_.workers; }

    // --- Changes -----------------------------------------------------------
    // Holds every processor lock until it ends; InitESAD and DelPol called
    // from the same thread meanwhile do not take them again. Nested scopes
    // of one thread hold nothing more.
    class Changes {
    public:
        Changes(Changes&& other) noexcept;
        Changes(const Changes&) = delete;
        Changes& operator=(const Changes&) = delete;
        Changes& operator=(Changes&&) = delete;
        ~Changes();

    private:
        friend class Spad;
        Changes(Spad& spad, std::vector<std::unique_lock<std::mutex>> locks, bool outer);
        Spad* spad_;
        std::vector<std::unique_lock<std::mutex>> locks_;
        bool outer_;
    };
    [[nodiscard]] Changes beginChanges();

    // The most policies the database takes from the records of AddPol and
    // from the mailbox's transfers; a few thousand by default, far above
    // what any server pushes, so that no account can make a restart or a
    // stop outlast its limit. At least 1.
    static constexpr size_t kDefaultPolicyLimit = 4096;
    void setPolicyLimit(size_t limit) { policyLimit_.store(std::max<size_t>(limit, 1), std::memory_order_relaxed); }
    size_t policyLimit() const { return policyLimit_.load(std::memory_order_relaxed); }
    // The policies held in the four lists and the address trees. Counted
    // inside a Changes scope, so that nothing is added meanwhile.
    size_t policyCount();

    // AddPol: records in order when appending, in reverse when prepending
    // (so the records keep their order at the front); inside a Changes scope.
    // Stops at the policy limit with one line to the engine log; false when
    // records were left out for it.
    bool addRecords(const std::vector<EnginePolicyRecord>& records, bool append);
    bool fillPolicyFromRecord(EnginePolicy& p, EnginePolicyRecord record);
    bool makeInboundTwin(const EnginePolicy& outbound, EnginePolicy& twin);
    // InitESAD: takes ownership of the policy (deleted when it cannot be added).
    void initEsad(std::unique_ptr<EnginePolicy> policy, PolicyList& list, bool append);
    void registerSpi(EnginePolicy& p);
    // Removes the SPI entry only when it names this policy.
    void unregisterSpi(const EnginePolicy& p);
    void registerPolicyRoute(EnginePolicy* p);
    // DelPol: every tree-registered policy of the owner.
    void deleteOwner(uint32_t owner);
    void deletePolicyList(PolicyList& list);
    // EngineClear's database part: everything goes.
    void clear();

    // Security-association contexts (result 1 or the library's code).
    int createSaContexts(EnginePolicy& p, const char* cipherName, const char* hashName);
    int initSaContexts(EnginePolicy& p, const char* cipherName, const char* hashName);
    void freeSaContexts(EnginePolicy& p);
    // Frees contexts, drops the SPI entry and the cached keys, deletes.
    void deletePolicy(EnginePolicy* p);

    // --- Look-ups (a worker holds its processor lock) -----------------------
    bool policyMatch(const EnginePolicy& p, int worker, const PolicyPacket& d, uint32_t outer) const;
    EnginePolicy* findPolicyInList(int worker, const PolicyPacket& d, const PolicyList& list) const;
    void logMatch(int worker, const EnginePolicy& p) const;
    EnginePolicy* lookupInbound(const PolicyPacket& d, int worker) const;
    EnginePolicy* lookupOutbound(const PolicyPacket& d, int worker) const;
    EnginePolicy* findBySpi(uint32_t spi) const;

    // --- Containers ----------------------------------------------------------
    PolicyList& inboundPriority() { return inboundPriority_; }
    PolicyList& inbound() { return inbound_; }
    PolicyList& outboundPriority() { return outboundPriority_; }
    PolicyList& outbound() { return outbound_; }
    enum class Tree { Spi, SourceIn, SourceOut, DestinationIn, DestinationOut, Owner };
    size_t treeCount(Tree t);
    // The policies of an address tree item, empty when none.
    std::vector<EnginePolicy*> treePolicies(Tree t, uint32_t address);
    // Every policy of an address tree (not Spi or Owner), items in address order.
    std::vector<EnginePolicy*> treePolicies(Tree t);

    SpadCache& cache() { return cache_; }
    uint32_t generation() const { return generation_.load(std::memory_order_acquire); }

    // DumpPolicy: the policy number and listing line to the engine log.
    void dumpPolicy(const EnginePolicy& p);
    // Every policy held, one line each: the container ("in-priority", "in",
    // "out-priority", "out", then the address trees "SI", "SO", "DI",
    // "GO/DO"), the policy number and the listing line. No keys. Taken
    // inside a Changes scope, so no change is seen half done.
    std::vector<std::string> listing();
    void log(int index, std::string_view text) const {
        if (env_.log) env_.log(index, text);
    }
    bool logging(int index) const { return env_.log && (!env_.logOn || env_.logOn(index)); }

private:
    struct SpiItem {
        uint32_t spi;
        EnginePolicy* policy;
    };
    struct AddressItem {
        uint32_t address;
        PolicyList* list;
    };
    struct OwnerItem {
        uint32_t owner;
        std::vector<PolicyList*> lists;
    };

    std::vector<std::unique_lock<std::mutex>> lockAll();
    LockedAvlTree& treeFor(uint32_t kind);
    static uint32_t treeKey(const EnginePolicy& p);
    bool sideMatches(uint32_t address, uint32_t mask, bool range, uint32_t packet) const;
    bool selectorsMatch(const EnginePolicy& p, const PolicyPacket& d) const;
    EnginePolicy* searchTree(const LockedAvlTree& tree, uint32_t address, int worker, const PolicyPacket& d) const;
    void bumpGeneration();

    SpadEnvironment env_;
    std::array<uint32_t, 65> local_{};
    PolicyList inboundPriority_, inbound_, outboundPriority_, outbound_;
    mutable LockedAvlTree spiTree_, siTree_, soTree_, diTree_, goDoTree_, ownerTree_;
    std::atomic<uint32_t> generation_{0};
    std::atomic<std::thread::id> changesHeldBy_{};
    std::atomic<size_t> policyLimit_{kDefaultPolicyLimit};
    SpadCache cache_;
};

}  // namespace corvan::service
