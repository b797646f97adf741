#include "service/engine/stages/nat.h"

#include <arpa/inet.h>

#include <cstdio>

#include "service/base/address.h"

namespace corvan::service {
namespace {

// A pool address the engine may hand out: last octet neither 0 nor 255,
// first octet neither 0 nor 127 nor 224 and above.
bool usable(uint32_t hostOrder) {
    const uint32_t last = hostOrder & 0xFF, first = hostOrder >> 24;
    return last != 0 && last != 255 && first != 0 && first != 127 && first < 224;
}

}  // namespace

std::string FormatNatInfo(const NavInfo& n) {
    char text[256];
    std::snprintf(text, sizeof text, "NIp:%s RIP:%s VIP:%s UID:%d NPrt:%d SVIP:%s PIP:%s ",
                  FormatDottedQuad(n.peer).c_str(), FormatDottedQuad(n.real).c_str(),
                  FormatDottedQuad(n.vip).c_str(), static_cast<int>(NavLoad(n.owner)), n.peerPort,
                  FormatDottedQuad(NavLoad(n.svip)).c_str(), FormatDottedQuad(n.pat).c_str());
    return text;
}

VirtualIpPool MakeVirtualIpPool(uint32_t network, uint32_t mask) {
    VirtualIpPool p;
    p.network = network;
    p.mask = mask;
    p.next = htonl((ntohl(network) & ntohl(mask)) | 1u);
    return p;
}

void NatTables::reset(const VirtualIpPool& pool) {
    std::lock_guard g(mutex_);
    real_.clear();
    virtual_.clear();
    pool_ = pool;
}

std::shared_ptr<NavInfo> NatTables::findReal(const RealKey& key) const {
    auto it = real_.find(key);
    return it == real_.end() ? nullptr : it->second;
}

std::shared_ptr<NavInfo> NatTables::findVirtual(uint32_t address) const {
    auto it = virtual_.find(address);
    return it == virtual_.end() ? nullptr : it->second;
}

bool NatTables::insertReal(const RealKey& key, std::shared_ptr<NavInfo> nav) {
    return real_.emplace(key, std::move(nav)).second;
}

bool NatTables::insertVirtual(uint32_t address, std::shared_ptr<NavInfo> nav) {
    return virtual_.emplace(address, std::move(nav)).second;
}

std::optional<uint32_t> NatTables::assignVirtualIp(bool* wrapped) {
    const uint32_t network = ntohl(pool_.network) & ntohl(pool_.mask);
    const uint32_t mask = ntohl(pool_.mask);
    if (wrapped) *wrapped = false;
    // At most one full round of the pool (plus the step back to the start).
    // A mask with gaps in it (the configuration comes from a token) walks a
    // cycle far shorter than that count: every cycle passes the network
    // once, so the second step back to the network ends the search too.
    // In a pool of consecutive addresses a candidate whose first octet is
    // never usable (0, 127, 224 and above) moves on to the next first octet
    // at once: the addresses between are unusable too, and a pool such as
    // 224.0.0.0/3 is not walked half a billion steps.
    const uint64_t size = static_cast<uint64_t>(~mask) + 2;
    const bool consecutive = ((~mask & (~mask + 1)) == 0);
    int backToNetwork = 0;
    for (uint64_t tries = 0; tries <= size; ++tries) {
        const uint32_t candidate = ntohl(pool_.next);
        const uint32_t first = candidate >> 24;
        const bool unusableBlock = first == 0 || first == 127 || first >= 224;
        uint32_t next = consecutive && unusableBlock ? (candidate | 0x00FFFFFFu) + 1 : candidate + 1;
        if ((next & mask) != network || (consecutive && unusableBlock && next == 0)) {
            next = network;
            ++backToNetwork;
        }
        if (next < candidate && wrapped) *wrapped = true;
        pool_.next = htonl(next);
        if (usable(candidate) && (candidate & mask) == network && !virtual_.count(htonl(candidate)))
            return htonl(candidate);
        if (backToNetwork >= 2) break;
    }
    return std::nullopt;
}

void NatTables::releaseVirtualAddress(uint32_t address, std::shared_ptr<NavInfo>* navref) {
    std::lock_guard g(mutex_);
    auto it = virtual_.find(address);
    if (it == virtual_.end()) return;
    std::shared_ptr<NavInfo> nav = it->second;
    // An SVIP item that was replaced by a newer one still names this NavInfo:
    // releasing it leaves the current SVIP alone.
    if (nav->vip == address)
        nav->vip = 0;
    else if (NavLoad(nav->svip) == address)
        NavStore(nav->svip, 0);
    const uint32_t svip = NavLoad(nav->svip);
    if (nav->vip == 0 && (svip == 0 || svip == kNoVirtualIp)) {
        auto r = real_.find(RealKey{nav->peer, nav->peerPort, nav->real});
        if (r != real_.end() && r->second == nav) real_.erase(r);
        if (navref) navref->reset();
    }
    virtual_.erase(it);
}

size_t NatTables::realCount() const {
    std::lock_guard g(mutex_);
    return real_.size();
}

size_t NatTables::virtualCount() const {
    std::lock_guard g(mutex_);
    return virtual_.size();
}

}  // namespace corvan::service
