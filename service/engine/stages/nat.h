// Address translation state of remote clients on a gateway.
//
// A NavInfo is made by the first packet a remote endpoint forwards out of
// its tunnel: the endpoint's outer address and port (NIp, NPrt), its real
// inner address (RIP) and the virtual address the gateway shows for it (VIP
// from the pool, or SVIP: the policy's fixed address or the RIP itself).
// Two trees find it again:
//   Nat_Real_Info  {NIp, NPrt, RIP} -> NavInfo   (packets out of the tunnel)
//   Virtual_Info   virtual address -> NavInfo    (replies towards the client)
// Both are guarded by the NAT lock; the trees are made anew at every start.
//
// The virtual-IP pool hands out addresses in order and never takes one
// back. When it has gone round, addresses still held in Virtual_Info are
// skipped; with none free the packet is refused (no restart of the machine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/base/address.h"
#include "service/spad/spad_cache.h"

namespace corvan::service {

// NavInfo fields that other workers may read while one changes them.
inline uint32_t NavLoad(const uint32_t& field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}
inline void NavStore(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_relaxed);
}

// "NIp:%s RIP:%s VIP:%s UID:%d NPrt:%d SVIP:%s PIP:%s " (NPrt as stored).
std::string FormatNatInfo(const NavInfo& n);

// Network, mask and next candidate in network order.
struct VirtualIpPool {
    uint32_t next = 0;
    uint32_t network = 0;
    uint32_t mask = 0;
};

// The pool of a start: next candidate = the network's .1 address.
VirtualIpPool MakeVirtualIpPool(uint32_t network, uint32_t mask);

class NatTables {
public:
    struct RealKey {
        uint32_t peer;      // NIp
        uint16_t peerPort;  // NPrt
        uint32_t real;      // RIP
    };
    static_assert(offsetof(RealKey, peerPort) == 4 && offsetof(RealKey, real) == 8,
                  "the layout CompareNatRealKey reads");

    NatTables() = default;
    NatTables(const NatTables&) = delete;
    NatTables& operator=(const NatTables&) = delete;

    // NatTreesInit with the pool of this start.
    void reset(const VirtualIpPool& pool);

    std::mutex& lock() { return mutex_; }

    // --- Under lock() ---------------------------------------------------------
    std::shared_ptr<NavInfo> findReal(const RealKey& key) const;
    std::shared_ptr<NavInfo> findVirtual(uint32_t address) const;
    // False (nothing inserted) when the key is taken.
    bool insertReal(const RealKey& key, std::shared_ptr<NavInfo> nav);
    bool insertVirtual(uint32_t address, std::shared_ptr<NavInfo> nav);
    // AssignVirtualIp: the next usable pool address not held in Virtual_Info;
    // nothing when every usable address is held. `wrapped` tells whether the
    // pool went round on the way.
    std::optional<uint32_t> assignVirtualIp(bool* wrapped = nullptr);
    const VirtualIpPool& pool() const { return pool_; }

    // ReleaseVirtualAddress: takes the lock itself. Clears the NavInfo's VIP
    // when it is `address`, else its SVIP; a NavInfo left with neither leaves
    // Nat_Real_Info and `navref` is reset. The Virtual_Info item goes.
    void releaseVirtualAddress(uint32_t address, std::shared_ptr<NavInfo>* navref = nullptr);

    size_t realCount() const;
    size_t virtualCount() const;

private:
    // Nat_Real_Info order: NIp, then NPrt, then RIP (unsigned).
    struct RealOrder {
        bool operator()(const RealKey& a, const RealKey& b) const { return CompareNatRealKey(&a, &b, nullptr) < 0; }
    };
    // Virtual_Info order: the address as a signed number.
    struct VirtualOrder {
        bool operator()(uint32_t a, uint32_t b) const { return CompareInt(&a, &b, nullptr) < 0; }
    };

    mutable std::mutex mutex_;
    std::map<RealKey, std::shared_ptr<NavInfo>, RealOrder> real_;
    std::map<uint32_t, std::shared_ptr<NavInfo>, VirtualOrder> virtual_;
    VirtualIpPool pool_;
};

}  // namespace corvan::service
