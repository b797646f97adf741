#include "service/engine/tunnel/route_wait.h"

namespace corvan::service {

size_t RouteWaitList::expireLocked(Clock::time_point now) {
    size_t gone = 0;
    for (auto it = peers_.begin(); it != peers_.end();) {
        auto& list = it->second;
        // Oldest first: the expired ones lead.
        size_t n = 0;
        while (n < list.size() && list[n].until <= now) ++n;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
        gone += n;
        it = list.empty() ? peers_.erase(it) : std::next(it);
    }
    count_ -= gone;
    dropped_ += gone;
    return gone;
}

bool RouteWaitList::park(uint32_t peer, PacketRef& packet, Clock::time_point now) {
    if (!packet) return false;
    std::lock_guard g(mutex_);
    expireLocked(now);
    auto it = peers_.find(peer);
    if (it == peers_.end()) {
        if (peers_.size() >= kMaxPeers) return false;
        it = peers_.emplace(peer, std::vector<Waiting>{}).first;
        it->second.reserve(kPerPeer);
    } else if (it->second.size() >= kPerPeer) {
        return false;
    }
    it->second.push_back(Waiting{std::move(packet), now + wait_});
    ++count_;
    return true;
}

std::vector<PacketRef> RouteWaitList::release(uint32_t peer, Clock::time_point now) {
    std::vector<PacketRef> out;
    std::lock_guard g(mutex_);
    expireLocked(now);
    auto it = peers_.find(peer);
    if (it == peers_.end()) return out;
    out.reserve(it->second.size());
    for (auto& w : it->second) out.push_back(std::move(w.packet));
    count_ -= it->second.size();
    peers_.erase(it);
    return out;
}

size_t RouteWaitList::expire(Clock::time_point now) {
    std::lock_guard g(mutex_);
    return expireLocked(now);
}

void RouteWaitList::clear() {
    std::lock_guard g(mutex_);
    peers_.clear();
    count_ = 0;
}

size_t RouteWaitList::count() const {
    std::lock_guard g(mutex_);
    return count_;
}

uint64_t RouteWaitList::dropped() const {
    std::lock_guard g(mutex_);
    return dropped_;
}

}  // namespace corvan::service
