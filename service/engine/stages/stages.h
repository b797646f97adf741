// The engine's two stages for every IPv4 packet (after the dispatch):
//
//   inbound:  count; drop tiny-offset fragments; consume the engine's own
//             route probes and ICMP fragmentation-needed messages; open
//             tunnel packets addressed to this machine (SPI, replay check,
//             decryption, PAT, inner policy match, SetMtu messages); check
//             plain packets against the inbound policies.
//   outbound: find the outbound policy (cache, else look-up under the NAT
//             lock, making NavInfo records for remote clients), translate
//             addresses, then reject, forward in the clear, or send into a
//             tunnel: route and MTU, ICMP to a local sender whose packet is
//             too big, MSS clamping, fragmentation, one tunnel packet per
//             piece.
//
// A worker runs both stages on its packet while it holds its processor
// lock; the stages own the packet from the moment they are called. Results
// are the packet-path codes; 0 from the inbound stage hands the packet on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "service/engine/capture/packet_buffer.h"
#include "service/engine/dispatch/dispatch.h"
#include "service/engine/stages/nat.h"
#include "service/engine/tunnel/route_wait.h"
#include "service/spad/spad_cache.h"

namespace corvan::service {

class Engine;

inline constexpr int kFragmentAttackOffset = 184;  // smallest offset (bytes) a fragment may have
inline constexpr int kRouteRequestLimit = 10;      // packets re-queued while routes are missing

class GateTicket;  // a numbered tunnel packet's place in its association's send order

class PacketStages {
public:
    PacketStages(Engine& engine, platform::PacketFilter& kit);
    PacketStages(const PacketStages&) = delete;
    PacketStages& operator=(const PacketStages&) = delete;

    // Every start: new NAT trees with the engine's pool, and the PAT list
    // (at most 65 addresses, network order).
    void onStart(const std::vector<uint32_t>& patServers);
    // The same with an explicit pool (tests).
    void reset(const VirtualIpPool& pool, const std::vector<uint32_t>& patServers);

    // Route requests and re-queued packets; by default the engine's probe
    // and nothing (the packet is dropped).
    void setRouteRequest(std::function<bool(uint32_t peer)> f) { routeRequest_ = std::move(f); }
    void setRequeue(std::function<void(PacketRef)> f) { requeue_ = std::move(f); }

    // DecapsulateStage: `cache` receives the look-up of a plain packet.
    int inbound(PacketRef& packet, int worker, PacketDescriptor& d, CacheResult& cache);
    // EncapsulateStage: consumes the packet on every path but the re-queue.
    int outbound(PacketDescriptor& d, int worker, PacketRef& packet, const CacheResult& cache);

    // The two stages as the packet path takes them.
    PacketPath::Stage inboundStage();
    PacketPath::Stage outboundStage();
    // The replay claim of a tunnel packet for this host, ahead of its
    // dispatch (PacketPath::EarlyStep); tunnelIn takes the claim over.
    PacketPath::EarlyStep earlyStep();
    bool claimEarly(PacketBuffer& packet, const Turnstile& turnstile, uint32_t ticket);

    // ReverseVIPCheck: forgets the cached outbound decision of the reply
    // flow of `copy` towards `address` (both fragment flags).
    void reverseVipCheck(uint32_t address, const PacketDescriptor& copy, int worker);
    // ReleaseVirtualAddress, the policy database's hook.
    void releaseVirtualAddress(uint32_t address) { nat_.releaseVirtualAddress(address); }

    NatTables& nat() { return nat_; }
    // Packets waiting for the route to their tunnel peer.
    RouteWaitList& routeWaits() { return routeWaits_; }
    bool isPatServer(uint32_t address) const;

private:
    int tunnelIn(PacketRef& packet, int worker, PacketDescriptor& d);
    int mtuSignal(PacketRef& packet, int worker, PacketDescriptor& d);
    // The packets that waited for `peer`'s route go back to the queue.
    void releaseWaiting(uint32_t peer);
    int applyTunnel(PacketDescriptor& d, int worker, PacketRef& packet, EnginePolicy& o,
                    const std::shared_ptr<NavInfo>& nav);
    EnginePolicy* lookupUnderNat(PacketDescriptor& d, int worker, PacketRef& packet,
                                 std::shared_ptr<NavInfo>& nav, int& result);
    void log(int worker, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Whether the worker's packet line is being written: addresses are
    // formatted as text only then, never for every packet.
    bool logging(int worker) const;
    // Encrypts a numbered piece and hands it to its association's gate;
    // OK or the failure (the piece is then dropped and its number given up).
    int sealAndSend(SaState& sa, bool compress, PacketRef piece, GateTicket& ticket, int worker);
    // Puts sealAndSend off to the end of the open DeferScope; false when
    // there is none to take it (the caller seals at once).
    bool deferSeal(const SaState& sa, bool compress, PacketRef& piece, GateTicket& ticket, int worker);
    static void runDeferredSeals(void*);

    Engine& engine_;
    platform::PacketFilter& kit_;
    NatTables nat_;
    std::array<uint32_t, 66> pat_{};  // zero-ended
    std::function<bool(uint32_t)> routeRequest_;
    std::function<void(PacketRef)> requeue_;
    RouteWaitList routeWaits_;
    std::array<CacheResult, 32> caches_;  // one per worker, between the stages
};

}  // namespace corvan::service
