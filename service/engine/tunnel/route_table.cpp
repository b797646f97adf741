#include "service/engine/tunnel/route_table.h"

#include <cstring>

#include "platform/byte_order.h"

namespace corvan::service {

namespace {

constexpr size_t kEthernet = 14;

uint16_t FrameIpv4TotalLength(const PacketBuffer& packet) {
    if (packet.frameLength() < kEthernet + 4) return 0;
    const uint8_t* ip = packet.block->frame + kEthernet;
    return static_cast<uint16_t>(ip[2] << 8 | ip[3]);
}

}  // namespace

uint32_t FrameIpv4Destination(const PacketBuffer& packet) {
    if (packet.frameLength() < kEthernet + 20) return 0;
    uint32_t a;
    std::memcpy(&a, packet.block->frame + kEthernet + 16, 4);
    return a;
}

RouteEntry RouteTable::entryFrom(const PacketBuffer& probe) {
    RouteEntry e;
    e.peer = FrameIpv4Destination(probe);
    e.mtu = FrameIpv4TotalLength(probe) + kRouteMtuDecrement;
    e.adapter = probe.adapter;
    e.ndisFlags = probe.block->flags;
    std::memcpy(e.frameHead.data(), probe.block->frame, e.frameHead.size());
    return e;
}

void RouteTable::init() {
    requests_.store(0, std::memory_order_relaxed);
    clear();
}

void RouteTable::clear() {
    std::lock_guard g(mutex_);
    entries_.clear();
    order_.clear();
}

bool RouteTable::add(const PacketBuffer& probe) {
    RouteEntry e = entryFrom(probe);
    const uint32_t key = e.peer;
    {
        std::lock_guard g(mutex_);
        if (entries_.find(key) == entries_.end()) {
            // Room for the new entry: the oldest routes go first.
            while (order_.size() >= kMaxEntries) {
                entries_.erase(order_.front());
                order_.pop_front();
            }
            entries_.emplace(key, e);
            order_.push_back(key);
            return true;
        }
    }
    if (duplicateLine_) duplicateLine_("duplicate found when adding in route table");
    return false;
}

bool RouteTable::fill(const PacketBuffer& probe) {
    RouteEntry e = entryFrom(probe);
    std::lock_guard g(mutex_);
    auto it = entries_.find(e.peer);
    if (it == entries_.end()) return false;
    it->second = e;
    return true;
}

std::optional<RouteEntry> RouteTable::find(uint32_t peer) const {
    std::lock_guard g(mutex_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

bool RouteTable::setMtu(uint32_t peer, uint32_t mtu) {
    std::lock_guard g(mutex_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return false;
    it->second.mtu = mtu;
    return true;
}

int RouteTable::lookupMtu(PacketBuffer& packet, uint32_t peer) const {
    uint8_t octets[4];
    std::memcpy(octets, &peer, 4);
    if (octets[3] == 0xFF) return kBroadcastMtu;
    std::optional<RouteEntry> e = find(peer);
    if (!e) return -1;
    packet.adapter = e->adapter;
    packet.block->deviceFlags = platform::kFromStack;
    packet.block->flags = e->ndisFlags;
    // The Ethernet header only: the packet's own version/length and type of
    // service bytes stay its own (a header with options keeps its length).
    std::memcpy(packet.block->frame, e->frameHead.data(), kEthernet);
    return static_cast<int>(e->mtu);
}

size_t RouteTable::count() const {
    std::lock_guard g(mutex_);
    return entries_.size();
}

void RouteTable::lowerRequestCount() {
    int32_t v = requests_.load(std::memory_order_relaxed);
    while (v > 0 && !requests_.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
}

}  // namespace corvan::service
