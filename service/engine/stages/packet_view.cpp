#include "service/engine/stages/packet_view.h"

namespace corvan::service {

PolicyPacket ToPolicyPacket(const PacketDescriptor& d) {
    PolicyPacket p;
    p.source = d.source;
    p.destination = d.destination;
    p.protocol = d.protocol;
    p.sourcePort = d.sourcePort;
    p.destinationPort = d.destinationPort;
    p.flagsAndFragment = d.fragment;
    p.tunnelOrigin = d.tunnelSource;
    p.tunnelOriginPort = d.tunnelSourcePort;
    p.owner = d.owner;
    p.received = d.received != 0;
    return p;
}

std::optional<PolicyPacket> PolicyPacketOf(const PacketBuffer& packet) {
    if (!packet.block) return std::nullopt;
    PacketDescriptor d;
    if (!CheckAndFill(d, packet) || d.etherTypeHost != kEtherIpv4) return std::nullopt;
    return ToPolicyPacket(d);
}

}  // namespace corvan::service
