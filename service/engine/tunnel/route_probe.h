// Route probes and MTU messages between engines.
//
// RouteRequest learns the route to a tunnel peer: one ICMP echo so that the
// stack resolves the next hop, then a 1,504-byte UDP datagram of the probe
// pattern to the peer's engine port. The stack fragments it; the engine sees
// its first fragment leave (the route, route_table.h) and drops it and the
// rest, so the probe never leaves the machine. A peer gets at most one
// probe per probe interval while its route is missing.
//
// A SetMtuMessage tells a remote engine, whose client sits behind a virtual
// address, the MTU towards an address; that engine turns it into an ICMP
// fragmentation-needed message for its own stack.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "service/engine/capture/packet_buffer.h"

namespace corvan::service {

// The probe pattern: 8 bytes, 188 times over, the probe's whole payload.
inline constexpr std::array<uint8_t, 8> kProbeMarker = {0xC7, 0x52, 0x0E, 0x91, 0x3B, 0xA4, 0x6D, 0xF8};
inline constexpr size_t kProbeRepeats = 188;
inline constexpr size_t kProbeLength = kProbeMarker.size() * kProbeRepeats;  // 1,504
static_assert(kProbeLength == 1504);

// SetMtuMessage: UDP payload to port 6147 of the peer.
//   0  u32 LE first marker word
//   4  u32 LE second marker word
//   8  IPv4 address the MTU applies to (network order)
//   12 u32 LE MTU
inline constexpr uint16_t kSetMtuPort = 6147;
inline constexpr uint32_t kSetMtuMarker1 = 0x5E7A1C93u;
inline constexpr uint32_t kSetMtuMarker2 = 0xB40D66E2u;
inline constexpr size_t kSetMtuMessageSize = 16;

std::array<uint8_t, kSetMtuMessageSize> BuildSetMtuMessage(uint32_t address, uint32_t mtu);
struct SetMtuRequest {
    uint32_t address = 0;  // network order
    uint32_t mtu = 0;
};
// The request of a UDP payload that starts with both marker words.
std::optional<SetMtuRequest> ParseSetMtuMessage(std::span<const uint8_t> payload);

// IsRouteProbe: the first fragment (offset 0) of an IPv4/UDP frame the
// local stack is sending (never one from the network), from one of `local`
// (network order, zero-ended), whose UDP payload starts with the probe
// pattern.
bool IsRouteProbe(const PacketBuffer& packet, std::span<const uint32_t> local);
// IsRouteProbeFragment: the same for a later fragment (offset above 0),
// whose data right after the IPv4 header start with the pattern.
bool IsRouteProbeFragment(const PacketBuffer& packet, std::span<const uint32_t> local);

// SendUdp: one datagram from a fresh socket; true when sendto succeeded.
// `address` and `portNetwork` in network order.
bool SendUdp(std::span<const uint8_t> bytes, uint32_t address, uint16_t portNetwork);
// SendSetMtuToPeer: the message to port 6147 of `peer`.
bool SendSetMtuToPeer(uint32_t peer, uint32_t address, uint32_t mtu);
// PingPeer: one ICMP echo request through a datagram ICMP socket, not
// waited for; false when the socket could not be had or the send failed.
bool PingPeer(uint32_t peer);

class RouteRequester {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{100};

    explicit RouteRequester(std::chrono::milliseconds interval = kDefaultInterval) : interval_(interval) {}

    // RouteRequest: pings `peer` and sends it the probe on UDP port
    // `portNetwork`; true when the probe was sent, or when one was sent to
    // this peer less than the interval ago (it is still on its way).
    bool request(uint32_t peer, uint16_t portNetwork);
    // Probes actually sent.
    uint64_t sent() const;

private:
    std::chrono::milliseconds interval_;
    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::chrono::steady_clock::time_point> last_;
    uint64_t sent_ = 0;
};

}  // namespace corvan::service
