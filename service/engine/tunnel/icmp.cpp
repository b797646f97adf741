#include "service/engine/tunnel/icmp.h"

#include <algorithm>
#include <cstring>

#include "service/engine/tunnel/tunnel_packet.h"

namespace corvan::service {

namespace {

constexpr size_t kEthernet = 14;

// The ICMP message of an IPv4 frame: its start, or null when the frame is not
// IPv4/ICMP or too short for an 8-byte ICMP header.
const uint8_t* IcmpOf(const PacketBuffer& packet, size_t& available) {
    const size_t n = packet.frameLength();
    const uint8_t* f = packet.block->frame;
    if (n < kEthernet + 20 || f[12] != 0x08 || f[13] != 0x00) return nullptr;
    const uint8_t* ip = f + kEthernet;
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != kIcmpProtocol) return nullptr;
    if (n < kEthernet + ihl + 8) return nullptr;
    available = n - kEthernet - ihl;
    return ip + ihl;
}

void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

PacketRef MakeIcmpFragNeeded(const PacketBuffer& quoted, uint32_t source, uint32_t destination, uint16_t mtu) {
    const uint8_t* q = quoted.block->frame;
    const size_t qn = quoted.frameLength();
    // The quote: the IPv4 header with its options and 8 data bytes.
    size_t quoteLength = 28;
    if (qn > kEthernet) quoteLength = static_cast<size_t>(q[kEthernet] & 0x0F) * 4 + 8;
    quoteLength = std::max<size_t>(quoteLength, 28);
    const size_t icmpLength = 8 + quoteLength;
    const size_t total = 20 + icmpLength;

    PacketRef p = AllocatePacket(quoted.adapter);
    p->block->deviceFlags = platform::kFromNetwork;
    p->block->flags = quoted.block->flags;
    p->block->length = static_cast<uint32_t>(kEthernet + total);
    uint8_t* f = p->block->frame;
    if (qn >= kEthernet) {
        std::memcpy(f, q + 6, 6);
        std::memcpy(f + 6, q + 6, 6);
    }
    f[12] = 0x08;
    f[13] = 0x00;

    uint8_t* ip = f + kEthernet;
    ip[0] = 0x45;
    ip[1] = qn > kEthernet + 1 ? q[kEthernet + 1] : 0;
    StoreBe16(ip + 2, static_cast<uint16_t>(total));
    ip[8] = 128;
    ip[9] = kIcmpProtocol;
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    StoreBe16(ip + 10, InternetChecksum(ip, 20));

    uint8_t* icmp = ip + 20;
    icmp[0] = kIcmpUnreachable;
    icmp[1] = kIcmpFragNeeded;
    StoreBe16(icmp + 6, mtu);
    if (qn > kEthernet) std::memcpy(icmp + 8, q + kEthernet, std::min(quoteLength, qn - kEthernet));
    StoreBe16(icmp + 2, InternetChecksum(icmp, icmpLength));
    return p;
}

PacketRef MakeIcmpFragNeeded(const PacketBuffer& quoted, uint32_t source, uint16_t mtu) {
    uint32_t destination = 0;
    if (quoted.frameLength() >= kEthernet + 16) std::memcpy(&destination, quoted.block->frame + kEthernet + 12, 4);
    return MakeIcmpFragNeeded(quoted, source, destination, mtu);
}

std::optional<uint32_t> GetIcmpQuotedDestination(const PacketBuffer& packet) {
    size_t available = 0;
    const uint8_t* icmp = IcmpOf(packet, available);
    if (!icmp || icmp[0] != kIcmpUnreachable || icmp[1] != kIcmpFragNeeded) return std::nullopt;
    if (available < 8 + 20) return std::nullopt;
    uint32_t a;
    std::memcpy(&a, icmp + 8 + 16, 4);
    return a;
}

uint16_t GetIcmpTypeCode(const PacketBuffer& packet) {
    size_t available = 0;
    const uint8_t* icmp = IcmpOf(packet, available);
    if (!icmp) return 0xFFFF;
    return static_cast<uint16_t>(icmp[0] << 8 | icmp[1]);
}

uint16_t GetIcmpNextHopMtu(const PacketBuffer& packet) {
    size_t available = 0;
    const uint8_t* icmp = IcmpOf(packet, available);
    if (!icmp) return 0;
    return static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
}

}  // namespace corvan::service
