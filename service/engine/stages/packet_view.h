// What the policy look-up sees of a captured packet: the dispatch's parsed
// view (PacketDescriptor) narrowed to the fields the selectors, the owner
// test and the flow cache read.
#pragma once

#include <optional>

#include "service/engine/capture/packet_buffer.h"
#include "service/engine/dispatch/dispatch.h"
#include "service/spad/spad_cache.h"

namespace corvan::service {

// The descriptor's fields, as they stand (network order).
PolicyPacket ToPolicyPacket(const PacketDescriptor& d);

// Parses the frame as the dispatch does; nothing for a frame that does not
// parse or is not IPv4 (the database holds IPv4 policies only).
std::optional<PolicyPacket> PolicyPacketOf(const PacketBuffer& packet);

}  // namespace corvan::service
