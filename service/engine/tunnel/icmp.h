// ICMP fragmentation-needed messages: the engine builds them for the local
// stack when a packet is too big for its tunnel route, and reads the ones
// routers send about tunnel packets.
#pragma once

#include <cstdint>
#include <optional>

#include "service/engine/capture/packet_buffer.h"

namespace corvan::service {

inline constexpr uint8_t kIcmpProtocol = 1;
inline constexpr uint8_t kIcmpUnreachable = 3;
inline constexpr uint8_t kIcmpFragNeeded = 4;
// The message for a quoted packet with a plain 20-byte header: Ethernet 14,
// IPv4 20, ICMP 8, quote 28.
inline constexpr size_t kIcmpFragNeededFrame = 70;

// A new frame for the local stack: an ICMP type 3 code 4 message from
// `source` to `destination` announcing `mtu`, quoting the IPv4 header and
// the first 8 data bytes of `quoted`. Its Ethernet header is the quoted
// frame's, with the quoted source MAC as destination too; it keeps the
// quoted frame's adapter and flags word.
PacketRef MakeIcmpFragNeeded(const PacketBuffer& quoted, uint32_t source, uint32_t destination, uint16_t mtu);
// The same, addressed to the quoted packet's source.
PacketRef MakeIcmpFragNeeded(const PacketBuffer& quoted, uint32_t source, uint16_t mtu);

// The destination (network order) of the datagram quoted by an ICMP type 3
// code 4 message; nothing for any other frame or a truncated one.
std::optional<uint32_t> GetIcmpQuotedDestination(const PacketBuffer& packet);
// type * 256 + code of an ICMP frame, 0xFFFF for any other frame.
uint16_t GetIcmpTypeCode(const PacketBuffer& packet);
// Bytes 6-7 of an ICMP message (the next-hop MTU of type 3 code 4), 0 when
// the frame is not ICMP or too short.
uint16_t GetIcmpNextHopMtu(const PacketBuffer& packet);

}  // namespace corvan::service
