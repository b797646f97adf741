// IPv4 fragmentation before encapsulation: an inner packet bigger than its
// tunnel route allows leaves in pieces, each encapsulated on its own.
#pragma once

#include <vector>

#include "service/engine/capture/packet_buffer.h"

namespace corvan::service {

// The smallest MTU the engine fragments for.
inline constexpr int kMinimumMtu = 200;

// FragmentPacket: a packet of at most `mtu` bytes moves to out as it is (1).
// A bigger one is cut into pieces of at most `mtu` bytes, each with the
// Ethernet and kit headers of the original and its own IPv4 header (the
// first piece keeps every option, later pieces the options marked for
// copying), payloads in multiples of 8 bytes, don't-fragment cleared, and
// more-fragments set on every piece but the last, which keeps the
// original's bit (the packet may itself be a fragment). The original is
// freed and the caller's reference nulled; the result is the number of
// pieces. -1 leaves the packet untouched: `mtu` below kMinimumMtu, or a
// packet whose IPv4 header does not parse.
int FragmentPacket(int mtu, std::vector<PacketRef>& out, PacketRef& packet);

}  // namespace corvan::service
