// Address rewriting and MSS clamping of IPv4 frames (Ethernet header first).
//
// Every rewrite keeps the packet's checksums valid by updating them
// incrementally (RFC 1624): the IPv4 header checksum always, the TCP or UDP
// checksum only in a first fragment (offset 0), since a later fragment
// carries no transport header. A UDP checksum of 0 (none sent) stays 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/engine/capture/packet_buffer.h"

namespace corvan::service {

// The Internet checksum of `length` bytes: the 16-bit one's complement of
// their one's-complement sum, ready to store big-endian.
uint16_t InetChecksum(size_t length, const uint8_t* bytes);

// Recomputes the IPv4 header checksum over the header (IHL × 4 bytes).
void FixIpChecksum(PacketBuffer& packet);
// Recomputes the TCP or UDP checksum of an unfragmented packet over the
// pseudo header and the whole segment; other packets are left alone.
void FixL4Checksum(PacketBuffer& packet);

// Writes `address` (network order) as the IPv4 source or destination.
// False (nothing written) when the frame holds no IPv4 header.
bool SetSrcAddr(PacketBuffer& packet, uint32_t address);
bool SetDstAddr(PacketBuffer& packet, uint32_t address);

// For a TCP SYN (first fragment): finds the MSS option (kind 2, length 4)
// among the options and lowers its value to `mssNetwork` (network order)
// when it is larger. True when the option was changed.
bool ClampTcpMss(PacketBuffer& packet, uint16_t mssNetwork);

// Lowers the time to live by one and fixes the header checksum; false (and
// nothing changed) when it is already 0: such a packet must not go on.
bool DecrementTtl(PacketBuffer& packet);

}  // namespace corvan::service
