#include "service/engine/stages/packet_rewrite.h"

#include <cstring>

namespace corvan::service {
namespace {

constexpr size_t kIp = 14;  // the IPv4 header after the Ethernet header

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The IPv4 header length, 0 when the frame holds no whole IPv4 header.
size_t headerLength(const PacketBuffer& packet) {
    const size_t len = packet.frameLength();
    if (len < kIp + 20) return 0;
    const uint8_t* ip = packet.block->frame + kIp;
    if ((ip[0] >> 4) != 4) return 0;
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if (ihl < 20 || len < kIp + ihl) return 0;
    return ihl;
}

// The transport header of a first fragment with at least `need` bytes of it
// in the frame and the IPv4 total length; null otherwise.
uint8_t* transportHeader(PacketBuffer& packet, size_t ihl, size_t need) {
    uint8_t* ip = packet.block->frame + kIp;
    if ((load16(ip + 6) & 0x1FFF) != 0) return nullptr;
    const size_t total = load16(ip + 2);
    if (total < ihl + need || packet.frameLength() < kIp + ihl + need) return nullptr;
    return ip + ihl;
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m') for one 16-bit word.
uint16_t adjust(uint16_t checksum, uint16_t before, uint16_t after) {
    uint32_t sum = static_cast<uint16_t>(~checksum);
    sum += static_cast<uint16_t>(~before);
    sum += after;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t adjust32(uint16_t checksum, const uint8_t* before, const uint8_t* after) {
    checksum = adjust(checksum, load16(before), load16(after));
    return adjust(checksum, load16(before + 2), load16(after + 2));
}

bool setAddress(PacketBuffer& packet, uint32_t address, size_t offset) {
    const size_t ihl = headerLength(packet);
    if (ihl == 0) return false;
    uint8_t* ip = packet.block->frame + kIp;
    uint8_t after[4];
    std::memcpy(after, &address, 4);
    if (std::memcmp(ip + offset, after, 4) == 0) return true;
    store16(ip + 10, adjust32(load16(ip + 10), ip + offset, after));
    // The pseudo header holds both addresses: the transport checksum follows.
    if (ip[9] == 6) {
        if (uint8_t* tcp = transportHeader(packet, ihl, 20)) store16(tcp + 16, adjust32(load16(tcp + 16), ip + offset, after));
    } else if (ip[9] == 17) {
        if (uint8_t* udp = transportHeader(packet, ihl, 8); udp && load16(udp + 6) != 0) {
            uint16_t c = adjust32(load16(udp + 6), ip + offset, after);
            store16(udp + 6, c == 0 ? 0xFFFF : c);  // 0 would mean "no checksum"
        }
    }
    std::memcpy(ip + offset, after, 4);
    return true;
}

}  // namespace

uint16_t InetChecksum(size_t length, const uint8_t* bytes) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += load16(bytes + i);
    if (i < length) sum += static_cast<uint32_t>(bytes[i]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void FixIpChecksum(PacketBuffer& packet) {
    const size_t ihl = headerLength(packet);
    if (ihl == 0) return;
    uint8_t* ip = packet.block->frame + kIp;
    store16(ip + 10, 0);
    store16(ip + 10, InetChecksum(ihl, ip));
}

void FixL4Checksum(PacketBuffer& packet) {
    const size_t ihl = headerLength(packet);
    if (ihl == 0) return;
    uint8_t* ip = packet.block->frame + kIp;
    if ((load16(ip + 6) & 0x3FFF) != 0) return;  // a fragment: no whole segment
    const size_t total = load16(ip + 2);
    if (total < ihl || packet.frameLength() < kIp + total) return;
    const size_t l4 = total - ihl;
    size_t at;
    if (ip[9] == 6 && l4 >= 20)
        at = 16;
    else if (ip[9] == 17 && l4 >= 8)
        at = 6;
    else
        return;
    uint8_t* seg = ip + ihl;
    store16(seg + at, 0);
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = ip[9];
    store16(pseudo + 10, static_cast<uint16_t>(l4));
    uint32_t sum = static_cast<uint16_t>(~InetChecksum(sizeof pseudo, pseudo));
    sum += static_cast<uint16_t>(~InetChecksum(l4, seg));
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t c = static_cast<uint16_t>(~sum);
    if (ip[9] == 17 && c == 0) c = 0xFFFF;
    store16(seg + at, c);
}

bool SetSrcAddr(PacketBuffer& packet, uint32_t address) { return setAddress(packet, address, 12); }
bool SetDstAddr(PacketBuffer& packet, uint32_t address) { return setAddress(packet, address, 16); }

bool ClampTcpMss(PacketBuffer& packet, uint16_t mssNetwork) {
    const size_t ihl = headerLength(packet);
    if (ihl == 0 || packet.block->frame[kIp + 9] != 6) return false;
    uint8_t* tcp = transportHeader(packet, ihl, 20);
    if (!tcp || (tcp[13] & 0x02) == 0) return false;
    const size_t dataOffset = static_cast<size_t>(tcp[12] >> 4) * 4;
    const size_t total = load16(packet.block->frame + kIp + 2);
    if (dataOffset < 20 || total < ihl + dataOffset || packet.frameLength() < kIp + ihl + dataOffset) return false;
    uint8_t mss[2];
    std::memcpy(mss, &mssNetwork, 2);
    const uint16_t limit = load16(mss);
    for (size_t i = 20; i < dataOffset;) {
        const uint8_t kind = tcp[i];
        if (kind == 0) break;  // end of options
        if (kind == 1) {       // no-operation
            ++i;
            continue;
        }
        if (i + 1 >= dataOffset) break;
        const size_t len = tcp[i + 1];
        if (len < 2 || i + len > dataOffset) break;  // malformed: leave the segment alone
        if (kind == 2 && len == 4) {
            const uint16_t value = load16(tcp + i + 2);
            if (value <= limit) return false;
            // A field at an odd offset adds to the sum with its bytes swapped.
            const bool odd = (i + 2) % 2 != 0;
            auto word = [odd](uint16_t v) { return odd ? static_cast<uint16_t>(v << 8 | v >> 8) : v; };
            store16(tcp + 16, adjust(load16(tcp + 16), word(value), word(limit)));
            store16(tcp + i + 2, limit);
            return true;
        }
        i += len;
    }
    return false;
}

bool DecrementTtl(PacketBuffer& packet) {
    const size_t ihl = headerLength(packet);
    if (ihl == 0) return false;
    uint8_t* ip = packet.block->frame + kIp;
    if (ip[8] == 0) return false;
    const uint16_t before = load16(ip + 8);
    ip[8] = static_cast<uint8_t>(ip[8] - 1);
    store16(ip + 10, adjust(load16(ip + 10), before, load16(ip + 8)));
    return true;
}

}  // namespace corvan::service
