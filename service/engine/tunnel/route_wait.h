// Packets waiting for the route to their tunnel peer.
//
// A packet that meets a peer with no route sends a probe (route_probe.h) and
// waits here, not in the engine's queue, until the probe's first fragment
// creates the route: then it goes back to the queue and leaves by the new
// route. It would otherwise be re-queued again and again, and use up its
// re-queues in microseconds, long before the probe comes back.
//
// The list is bounded: a few packets per peer, a limited number of peers,
// and a packet waits about a second at most; a packet that does not fit, or
// whose time is up, or whose peer's probe could not be sent, is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "service/engine/capture/packet_buffer.h"

namespace corvan::service {

class RouteWaitList {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kPerPeer = 4;
    static constexpr size_t kMaxPeers = 256;
    static constexpr std::chrono::milliseconds kDefaultWait{1000};

    explicit RouteWaitList(std::chrono::milliseconds wait = kDefaultWait) : wait_(wait) {}
    RouteWaitList(const RouteWaitList&) = delete;
    RouteWaitList& operator=(const RouteWaitList&) = delete;

    // Takes `packet` (network-order `peer`) when the peer has room and the
    // list has room for the peer; otherwise the packet stays the caller's
    // and the result is false. Packets whose time is up are dropped first.
    bool park(uint32_t peer, PacketRef& packet, Clock::time_point now = Clock::now());
    // The packets waiting for `peer`, oldest first (none whose time is up).
    std::vector<PacketRef> release(uint32_t peer, Clock::time_point now = Clock::now());
    // Drops the packets whose time is up; how many.
    size_t expire(Clock::time_point now = Clock::now());
    // Drops everything (engine restarts).
    void clear();
    size_t count() const;
    uint64_t dropped() const;

private:
    struct Waiting {
        PacketRef packet;
        Clock::time_point until;
    };
    size_t expireLocked(Clock::time_point now);

    const std::chrono::milliseconds wait_;
    mutable std::mutex mutex_;
    std::map<uint32_t, std::vector<Waiting>> peers_;
    size_t count_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace corvan::service
