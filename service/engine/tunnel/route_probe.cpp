#include "service/engine/tunnel/route_probe.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "service/base/address.h"

namespace corvan::service {

namespace {

constexpr size_t kEthernet = 14;

// Closes a socket descriptor on every path.
struct Socket {
    int fd;
    explicit Socket(int f) : fd(f) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
};

sockaddr_in AddressOf(uint32_t address, uint16_t portNetwork) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = portNetwork;
    a.sin_addr.s_addr = address;
    return a;
}

// The IPv4 header of a UDP frame that the local stack is sending from one of
// `local`; null otherwise. `ihl` gets the header length.
const uint8_t* LocalUdpFrame(const PacketBuffer& packet, std::span<const uint32_t> local, size_t& ihl) {
    if (!packet.sendDirection()) return nullptr;
    const size_t n = packet.frameLength();
    const uint8_t* f = packet.block->frame;
    if (n < kEthernet + 20 || f[12] != 0x08 || f[13] != 0x00) return nullptr;
    const uint8_t* ip = f + kEthernet;
    ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17) return nullptr;
    uint32_t source;
    std::memcpy(&source, ip + 12, 4);
    if (!IsInAddressList(local.data(), local.size(), source)) return nullptr;
    return ip;
}

size_t FragmentOffset(const uint8_t* ip) { return static_cast<size_t>((ip[6] & 0x1F) << 8 | ip[7]) * 8; }

bool MarkerAt(const PacketBuffer& packet, const uint8_t* at) {
    const uint8_t* end = packet.block->frame + packet.frameLength();
    return at + kProbeMarker.size() <= end && std::equal(kProbeMarker.begin(), kProbeMarker.end(), at);
}

}  // namespace

std::array<uint8_t, kSetMtuMessageSize> BuildSetMtuMessage(uint32_t address, uint32_t mtu) {
    std::array<uint8_t, kSetMtuMessageSize> m{};
    platform::storeLe32(m.data(), kSetMtuMarker1);
    platform::storeLe32(m.data() + 4, kSetMtuMarker2);
    std::memcpy(m.data() + 8, &address, 4);
    platform::storeLe32(m.data() + 12, mtu);
    return m;
}

std::optional<SetMtuRequest> ParseSetMtuMessage(std::span<const uint8_t> payload) {
    if (payload.size() < kSetMtuMessageSize) return std::nullopt;
    if (platform::loadLe32(payload.data()) != kSetMtuMarker1 || platform::loadLe32(payload.data() + 4) != kSetMtuMarker2)
        return std::nullopt;
    SetMtuRequest r;
    std::memcpy(&r.address, payload.data() + 8, 4);
    r.mtu = platform::loadLe32(payload.data() + 12);
    return r;
}

bool IsRouteProbe(const PacketBuffer& packet, std::span<const uint32_t> local) {
    size_t ihl = 0;
    const uint8_t* ip = LocalUdpFrame(packet, local, ihl);
    return ip && FragmentOffset(ip) == 0 && MarkerAt(packet, ip + ihl + 8);
}

bool IsRouteProbeFragment(const PacketBuffer& packet, std::span<const uint32_t> local) {
    size_t ihl = 0;
    const uint8_t* ip = LocalUdpFrame(packet, local, ihl);
    return ip && FragmentOffset(ip) != 0 && MarkerAt(packet, ip + ihl);
}

bool SendUdp(std::span<const uint8_t> bytes, uint32_t address, uint16_t portNetwork) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return false;
    // Let the stack fragment a datagram above the path MTU instead of
    // refusing it: the probe depends on that.
    int discover = IP_PMTUDISC_DONT;
    ::setsockopt(s.fd, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover);
    const sockaddr_in to = AddressOf(address, portNetwork);
    const ssize_t n = ::sendto(s.fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                               sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
}

bool SendSetMtuToPeer(uint32_t peer, uint32_t address, uint32_t mtu) {
    const auto m = BuildSetMtuMessage(address, mtu);
    return SendUdp(m, peer, htons(kSetMtuPort));
}

bool PingPeer(uint32_t peer) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (s.fd < 0) return false;
    // Echo request; the kernel fills in the identifier and the checksum.
    uint8_t echo[8] = {8, 0, 0, 0, 0, 0, 0, 1};
    const sockaddr_in to = AddressOf(peer, 0);
    return ::sendto(s.fd, echo, sizeof echo, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof echo);
}

bool RouteRequester::request(uint32_t peer, uint16_t portNetwork) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard g(mutex_);
        auto it = last_.find(peer);
        if (it != last_.end() && now - it->second < interval_) return true;
        // Forget peers whose interval is long over, so the map stays small.
        if (last_.size() >= 1024)
            std::erase_if(last_, [&](const auto& kv) { return now - kv.second >= interval_; });
        last_[peer] = now;
    }
    PingPeer(peer);
    static const auto probe = [] {
        std::array<uint8_t, kProbeLength> p{};
        for (size_t i = 0; i < kProbeRepeats; ++i)
            std::copy(kProbeMarker.begin(), kProbeMarker.end(), p.begin() + static_cast<std::ptrdiff_t>(i * 8));
        return p;
    }();
    const bool ok = SendUdp(probe, peer, portNetwork);
    if (ok) {
        std::lock_guard g(mutex_);
        ++sent_;
    } else {
        std::lock_guard g(mutex_);
        last_.erase(peer);  // a failed send may be retried at once
    }
    return ok;
}

uint64_t RouteRequester::sent() const {
    std::lock_guard g(mutex_);
    return sent_;
}

}  // namespace corvan::service
