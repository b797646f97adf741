// The route table: for every tunnel peer, the adapter, the next hop's
// Ethernet header and the MTU towards it.
//
// The engine learns a route by sending a probe to the peer through the
// local stack (route_probe.h) and catching the probe's first fragment on
// its way out: that frame holds the adapter, the next hop's MAC addresses
// and the size the stack sends in one piece. An ICMP fragmentation-needed
// message may lower a route's MTU later. At most kMaxEntries routes are
// kept; the oldest go first.
//
// Every operation holds the table's lock while it touches an entry, and
// look-ups hand out copies, so no caller ever reads an entry that another
// worker is trimming away or refilling.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "service/base/address.h"
#include "service/engine/capture/packet_buffer.h"

namespace corvan::service {

struct RouteEntry {
    uint32_t peer = 0;  // network order
    // The probe fragment's IPv4 total length + the kit's MTU decrement, or the
    // next-hop MTU of an ICMP message.
    uint32_t mtu = 0;
    platform::AdapterHandle adapter;
    uint32_t ndisFlags = 0;
    // The probe frame's first 16 bytes: destination MAC, source MAC,
    // ethertype, IPv4 version/length and type of service.
    std::array<uint8_t, 16> frameHead{};
};

// MTU of a broadcast peer (last octet 255), which needs no route.
inline constexpr int kBroadcastMtu = 1500;
// What the stack's MTU is short of the wire's: a probe fragment of N bytes
// means a route MTU of N + kRouteMtuDecrement.
inline constexpr uint32_t kRouteMtuDecrement = 104;

class RouteTable {
public:
    static constexpr size_t kMaxEntries = 10'000;

    // Where "duplicate found when adding in route table" goes (SL.txt).
    using LineSink = std::function<void(std::string_view)>;
    explicit RouteTable(LineSink duplicateLine = {}) : duplicateLine_(std::move(duplicateLine)) {}
    RouteTable(const RouteTable&) = delete;
    RouteTable& operator=(const RouteTable&) = delete;

    // RouteTableInit: request counter 0, every entry dropped.
    void init();
    // RouteTableClear: every entry dropped (the counter stays).
    void clear();

    // RouteTableAdd: a route to the probe's IPv4 destination. A peer that
    // already has one keeps it (false, and the duplicate line is written).
    bool add(const PacketBuffer& probe);
    // RouteEntryFill: refills the route of the probe's destination; false
    // when it has none.
    bool fill(const PacketBuffer& probe);
    // RouteFind: a copy of the route to `peer`.
    std::optional<RouteEntry> find(uint32_t peer) const;
    // RouteTableSetMtu: true when the peer has a route.
    bool setMtu(uint32_t peer, uint32_t mtu);
    // RouteLookupMtu: kBroadcastMtu for a broadcast peer (packet untouched),
    // -1 without a route; otherwise the packet takes the route's adapter,
    // goes towards the adapter with the route's flags and Ethernet header,
    // and the result is the route's MTU. The packet's own IPv4 header is
    // never overwritten.
    int lookupMtu(PacketBuffer& packet, uint32_t peer) const;

    size_t count() const;

    // The route request counter: raised for every packet re-queued while a
    // route is missing, lowered by ICMP fragmentation-needed messages.
    int32_t requestCount() const { return requests_.load(std::memory_order_relaxed); }
    // Raises it by one; the new value.
    int32_t raiseRequestCount() { return requests_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Lowers it by one when it is above 0.
    void lowerRequestCount();

private:
    static RouteEntry entryFrom(const PacketBuffer& probe);
    // Entries keyed by the peer's address (network byte order), ordered
    // with the first octet most significant.
    struct AddressOrder {
        bool operator()(uint32_t a, uint32_t b) const { return CompareIpBytes(&a, &b, nullptr) < 0; }
    };

    LineSink duplicateLine_;
    mutable std::mutex mutex_;
    std::map<uint32_t, RouteEntry, AddressOrder> entries_;
    std::deque<uint32_t> order_;  // keys, oldest first; one per entry
    std::atomic<int32_t> requests_{0};
};

// The destination of the frame's IPv4 header (network order); 0 when the
// frame is too short.
uint32_t FrameIpv4Destination(const PacketBuffer& packet);

}  // namespace corvan::service
