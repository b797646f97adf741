#include "service/engine/tunnel/fragment.h"

#include <algorithm>
#include <cstring>

#include "service/engine/tunnel/tunnel_packet.h"

namespace corvan::service {

namespace {

constexpr size_t kEthernet = 14;
constexpr uint16_t kReservedFlag = 0x8000;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1FFF;

uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The header of later pieces (RFC 791): the fixed 20 bytes and the options
// whose copy bit is set, padded with end-of-options to whole words. False
// when the options do not parse.
bool LaterHeader(const uint8_t* ip, size_t ihl, std::vector<uint8_t>& out) {
    out.assign(ip, ip + 20);
    size_t i = 20;
    while (i < ihl) {
        const uint8_t type = ip[i];
        if (type == 0) break;  // end of options
        if (type == 1) {       // no-operation, never copied
            ++i;
            continue;
        }
        if (i + 1 >= ihl) return false;
        const size_t len = ip[i + 1];
        if (len < 2 || i + len > ihl) return false;
        if (type & 0x80) out.insert(out.end(), ip + i, ip + i + len);
        i += len;
    }
    while (out.size() % 4 != 0) out.push_back(0);
    out[0] = static_cast<uint8_t>(0x40 | (out.size() / 4));
    return true;
}

}  // namespace

int FragmentPacket(int mtu, std::vector<PacketRef>& out, PacketRef& packet) {
    if (!packet) return -1;
    const size_t frameLength = packet->frameLength();
    if (frameLength < kEthernet + 20) return -1;
    const uint8_t* ip = packet->block->frame + kEthernet;
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const size_t total = LoadBe16(ip + 2);
    if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl || total > frameLength - kEthernet) return -1;
    if (mtu >= 0 && total <= static_cast<size_t>(mtu)) {
        out.push_back(std::move(packet));
        return 1;
    }
    if (mtu < kMinimumMtu) return -1;

    std::vector<uint8_t> later;
    if (!LaterHeader(ip, ihl, later)) return -1;
    const uint16_t fragmentField = LoadBe16(ip + 6);
    const size_t baseOffset = static_cast<size_t>(fragmentField & kOffsetMask) * 8;
    const size_t payload = total - ihl;
    if (baseOffset + payload > static_cast<size_t>(kOffsetMask) * 8 + 8) return -1;

    std::vector<PacketRef> pieces;
    for (size_t at = 0; at < payload;) {
        const bool first = at == 0;
        const uint8_t* header = first ? ip : later.data();
        const size_t h = first ? ihl : later.size();
        const size_t room = (static_cast<size_t>(mtu) - h) / 8 * 8;
        const size_t chunk = std::min(room, payload - at);
        const bool last = at + chunk == payload;

        PacketRef piece = AllocatePacketForOverwrite(packet->adapter);
        piece->block->deviceFlags = packet->block->deviceFlags;
        piece->block->flags = packet->block->flags;
        std::memcpy(piece->block->reserved, packet->block->reserved, sizeof piece->block->reserved);
        uint8_t* f = piece->block->frame;
        std::memcpy(f, packet->block->frame, kEthernet);
        uint8_t* pip = f + kEthernet;
        std::memcpy(pip, header, h);
        StoreBe16(pip + 2, static_cast<uint16_t>(h + chunk));
        uint16_t field = static_cast<uint16_t>(fragmentField & kReservedFlag);
        field |= static_cast<uint16_t>((baseOffset + at) / 8);
        if (!last || (fragmentField & kMoreFragments)) field |= kMoreFragments;
        StoreBe16(pip + 6, field);
        pip[10] = pip[11] = 0;
        StoreBe16(pip + 10, InternetChecksum(pip, h));
        std::memcpy(pip + h, ip + ihl + at, chunk);
        piece->block->length = static_cast<uint32_t>(kEthernet + h + chunk);
        pieces.push_back(std::move(piece));
        at += chunk;
    }
    const int count = static_cast<int>(pieces.size());
    for (PacketRef& p : pieces) out.push_back(std::move(p));
    FreePacket(packet);
    return count;
}

}  // namespace corvan::service
