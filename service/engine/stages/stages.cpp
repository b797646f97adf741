#include "service/engine/stages/stages.h"

#include <arpa/inet.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <utility>

#include "platform/byte_order.h"
#include "service/base/address.h"
#include "service/base/defer_scope.h"
#include "service/base/in_order_gate.h"
#include "service/engine/capture/send_batch.h"
#include "service/engine/engine.h"
#include "service/engine/stages/packet_rewrite.h"
#include "service/engine/tunnel/fragment.h"
#include "service/engine/tunnel/icmp.h"
#include "service/engine/tunnel/replay_window.h"
#include "service/engine/tunnel/route_probe.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "service/engine/stages/packet_view.h"

namespace corvan::service {
namespace {

constexpr size_t kIp = 14;
constexpr uint32_t kOuterFirstLocal = 0xFFFFFFFFu;
constexpr uint32_t kOuterRandom = 0xFFFFFFFEu;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t loadRaw32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

size_t ipHeaderLength(const PacketBuffer& p) { return static_cast<size_t>(p.block->frame[kIp] & 0x0F) * 4; }
uint16_t totalLength(const PacketBuffer& p) { return load16(p.block->frame + kIp + 2); }
uint32_t frameSource(const PacketBuffer& p) { return loadRaw32(p.block->frame + kIp + 12); }
uint32_t frameDestination(const PacketBuffer& p) { return loadRaw32(p.block->frame + kIp + 16); }

std::string dq(uint32_t a) { return FormatDottedQuad(a); }

std::string slStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char s[40];
    std::strftime(s, sizeof s, "%m/%d/%y-%H:%M:%S", &tm);
    return s;
}

// A random outer source: first octet 2..221, the others 1..254.
uint32_t randomOuterSource() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    const uint32_t a = rng() % 220 + 2, b = rng() % 254 + 1, c = rng() % 254 + 1, e = rng() % 254 + 1;
    return htonl(a << 24 | b << 16 | c << 8 | e);
}

// The copy of an association a packet is sent with. A fresh copy allocated
// the two handle lists for every packet, inside the engine-wide sequence
// lock; this thread's copy keeps their room from packet to packet. A send
// nested in another on the same thread (a parked packet released from
// inside one) takes a copy of its own.
struct ThreadSa {
    SaState sa;
    bool inUse = false;
};
thread_local ThreadSa tThreadSa;

class SaCopy {
public:
    SaCopy() : shared_(!tThreadSa.inUse) { tThreadSa.inUse = true; }
    ~SaCopy() {
        if (shared_) tThreadSa.inUse = false;
    }
    SaCopy(const SaCopy&) = delete;
    SaCopy& operator=(const SaCopy&) = delete;
    SaState& get() { return shared_ ? tThreadSa.sa : own_; }

private:
    const bool shared_;
    SaState own_;
};

}  // namespace

PacketStages::PacketStages(Engine& engine, platform::PacketFilter& kit) : engine_(engine), kit_(kit) {
    routeRequest_ = [this](uint32_t peer) { return engine_.routeRequest(peer); };
}

using SendGate = InOrderGate<PacketRef>;

// One numbered tunnel packet on its way through the gate: sent, or (on every
// other way out, exceptions included) dropped, so the numbers after it are
// never held up. It moves with the packet when its encryption is put off.
class GateTicket {
public:
    GateTicket(std::shared_ptr<void> gate, uint32_t number, platform::PacketFilter& kit)
        : owner_(std::move(gate)), gate_(static_cast<SendGate*>(owner_.get())), number_(number), kit_(&kit) {}
    GateTicket(GateTicket&& other) noexcept
        : owner_(std::move(other.owner_)),
          gate_(other.gate_),
          number_(other.number_),
          kit_(other.kit_),
          done_(std::exchange(other.done_, true)) {}
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
    GateTicket& operator=(GateTicket&&) = delete;
    ~GateTicket() {
        if (!done_) complete(nullptr);
    }
    void send(PacketRef packet) { complete(std::move(packet)); }

private:
    void complete(PacketRef packet) {
        done_ = true;
        // With a send batch open, what this thread hands on waits in the
        // batch; the gate stays held until the batch has sent it.
        SendBatch* batch = SendBatch::current();
        const bool hold = batch && &batch->kit() == kit_;
        platform::PacketFilter& kit = *kit_;
        if (gate_->complete(number_, std::move(packet), [&kit](PacketRef p) { ReinjectAndFree(kit, p); }, hold))
            batch->hold(owner_, &resume);
    }
    static bool resume(void* gate, platform::PacketFilter& kit) {
        return static_cast<SendGate*>(gate)->resume([&kit](PacketRef p) { ReinjectAndFree(kit, p); });
    }
    std::shared_ptr<void> owner_;
    SendGate* gate_;
    uint32_t number_;
    platform::PacketFilter* kit_;
    bool done_ = false;
};

void PacketStages::onStart(const std::vector<uint32_t>& patServers) {
    reset(MakeVirtualIpPool(engine_.poolNetwork(), engine_.poolMask()), patServers);
}

void PacketStages::reset(const VirtualIpPool& pool, const std::vector<uint32_t>& patServers) {
    routeWaits_.clear();
    nat_.reset(pool);
    pat_.fill(0);
    // CopyPatServerList: up to the first 0, at most 65.
    for (size_t i = 0; i < patServers.size() && i < kAddressListSize && patServers[i] != 0; ++i) pat_[i] = patServers[i];
}

void PacketStages::releaseWaiting(uint32_t peer) {
    for (PacketRef& p : routeWaits_.release(peer)) {
        if (requeue_)
            requeue_(std::move(p));
        else
            FreePacket(p);
    }
}

bool PacketStages::isPatServer(uint32_t address) const {
    if (address == 0) return false;
    for (uint32_t a : pat_) {
        if (a == 0) return false;
        if (a == address) return true;
    }
    return false;
}

bool PacketStages::logging(int worker) const {
    return engine_.log().packetLogOn(worker);
}

void PacketStages::log(int worker, const char* format, ...) {
    ServiceLog& l = engine_.log();
    if (!l.packetLogOn(worker)) return;
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    l.write(worker + 1, text);
}

PacketPath::Stage PacketStages::inboundStage() {
    return [this](PacketRef& packet, int worker, PacketDescriptor& d) {
        return inbound(packet, worker, d, caches_[static_cast<size_t>(worker)]);
    };
}

PacketPath::Stage PacketStages::outboundStage() {
    return [this](PacketRef& packet, int worker, PacketDescriptor& d) {
        CacheResult& c = caches_[static_cast<size_t>(worker)];
        const int r = outbound(d, worker, packet, c);
        c = CacheResult{};
        return r;
    };
}

// --- Inbound stage -----------------------------------------------------------

int PacketStages::inbound(PacketRef& packet, int worker, PacketDescriptor& d, CacheResult& cache) {
    cache = CacheResult{};
    engine_.counters().inboundBytes.fetch_add(ntohs(d.totalLength), std::memory_order_relaxed);

    const int offset = (ntohs(d.fragment) & 0x1FFF) * 8;
    if (offset > 0 && offset < kFragmentAttackOffset) return GIPS_FRAGMENT_ATTACK;

    const auto& local = engine_.localAddresses();
    const std::span<const uint32_t> localSpan(local.data(), local.size());
    if (IsRouteProbeFragment(*packet, localSpan)) return GIPS_ROUTE_REPLY_FRAG;
    if (IsRouteProbe(*packet, localSpan)) {
        const int mtu = ntohs(d.totalLength) + static_cast<int>(kRouteMtuDecrement);
        if (engine_.routes().fill(*packet)) {
            engine_.log().engine("\n Route Updated for %s with mtu of %d", dq(d.destination).c_str(), mtu);
        } else {
            engine_.log().engine("\n Route Created for %s with mtu of %d", dq(d.destination).c_str(), mtu);
            engine_.routes().add(*packet);
        }
        releaseWaiting(d.destination);
        return GIPS_ROUTE_UPDATE;
    }
    if (d.protocol == kIcmpProtocol && GetIcmpTypeCode(*packet) == (kIcmpUnreachable << 8 | kIcmpFragNeeded))
        return mtuSignal(packet, worker, d);

    if (IsTunnelPacket(*packet, d, engine_.endpointPort()) &&
        IsInAddressList(local.data(), local.size(), d.destination))
        return tunnelIn(packet, worker, d);

    // A plain packet, or a tunnel packet passing through.
    Spad& spad = engine_.spad();
    const PolicyPacket pp = ToPolicyPacket(d);
    cache = spad.cache().lookup(pp);
    EnginePolicy* p = cache.inbound;
    if (p) {
        LogPolicyNo(engine_.log(), p->number, worker, true);
    } else {
        p = spad.lookupInbound(pp, worker);
        if (!p) return CANT_FIND_INBOUND_SPAD;
        spad.cache().store(worker, pp, p, nullptr, spad.generation(), IsSpecificKind(p->kind), true);
    }
    d.owner = p->owner;
    switch (p->action) {
        case kActionForward:
            return OK;
        case kActionApply:
            return SHOULD_BE_SECURE;
        default:
            return POLICY_REJECT;
    }
}

int PacketStages::mtuSignal(PacketRef& packet, int worker, PacketDescriptor& d) {
    const int b = GetIcmpNextHopMtu(*packet);
    if (b < kMinimumMtu) {
        engine_.log().engine(
            "\n MTUATTACK: %s says that mtu should set to %d. But it is less than MINIMUM_MTU=%d : Rejected",
            dq(d.source).c_str(), b, kMinimumMtu);
        return GIPS_MTU_IS_TOO_SMALL;
    }
    const uint32_t q = GetIcmpQuotedDestination(*packet).value_or(0);
    engine_.routes().lowerRequestCount();
    if (engine_.routes().setMtu(q, static_cast<uint32_t>(b))) log(worker, " MTU for %s updated to %d", dq(q).c_str(), b);
    if (logging(worker))
        log(worker, " %s says to %s that mtu for %s should set to %d. Forwarding it too ",
            dq(d.source).c_str(), dq(d.destination).c_str(), dq(q).c_str(), b);
    std::shared_ptr<NavInfo> nav;
    {
        std::lock_guard g(nat_.lock());
        nav = nat_.findVirtual(d.destination);
    }
    if (nav && nav->real != d.destination) {
        engine_.log().engine("\n SendSetMtuToPeer for %s to %s With MTU of %d ", dq(d.destination).c_str(),
                             dq(q).c_str(), b);
        SendSetMtuToPeer(d.destination, q, static_cast<uint32_t>(b));
        FreePacket(packet);
        return GIPS_SENDSETMTUTOPEER;
    }
    ReinjectAndFree(kit_, packet);
    return GIPS_MTU_UPDATE;
}

int PacketStages::tunnelIn(PacketRef& packet, int worker, PacketDescriptor& d) {
    const size_t at = kIp + ipHeaderLength(*packet) + kUdpHeaderSize;
    if (at + kTunnelHeaderSize > packet->frameLength()) return INVALID_PAYLOAD_LENGTH;
    const uint8_t* payload = packet->block->frame + at;
    const uint32_t spi = platform::loadLe32(payload + 4) & 0x7FFFFFFFu;
    const uint32_t sequence = platform::loadLe32(payload + 8);
    Spad& spad = engine_.spad();
    EnginePolicy* p = spad.findBySpi(spi);
    if (!p) {
        log(worker, " SPI %d", static_cast<int>(spi));
        return SPI_NOT_FOUND;
    }
    LogPolicyNo(engine_.log(), p->number, worker, true);
    log(worker, " S=%-6d", static_cast<int>(sequence));
    // General inbound policies take packets from any peer without a window.
    const bool windowed = p->kind != kKindGI;
    // The number is claimed in the order the packets were queued, so of a
    // healthy tunnel's packets each is the newest when claimed; the packets
    // after this one wait no longer than that. A packet of a worker's run
    // was claimed before the run's dispatch (claimEarly).
    bool claimed = false;
    if (windowed && packet->early.owner == p && packet->early.number == sequence) {
        packet->early = {};  // the Claim below gives it up from here on
        claimed = true;
    } else {
        TurnScope::awaitTurn();
        claimed = !windowed || ReplayClaim(*p, sequence);
        TurnScope::passTurn();
    }
    if (!claimed) return ANTIREPLY_FAIL;
    // A packet dropped before its number is recorded gives the claim up.
    struct Claim {
        EnginePolicy* policy;
        uint32_t sequence;
        ~Claim() {
            if (policy) ReplayRelease(*policy, sequence);
        }
    } claim{windowed ? p : nullptr, sequence};
    if (windowed && !packet->order) {
        // Decrypted beside other workers, handed on in arrival order. A
        // packet from the queue has its place in the queue's order already.
        std::shared_ptr<ArrivalOrder> order;
        {
            std::lock_guard g(p->replayLock);
            if (!p->arrivalOrder)
                p->arrivalOrder = std::make_shared<ArrivalOrder>(kit_, &engine_.counters().gateDropped);
            order = std::static_pointer_cast<ArrivalOrder>(p->arrivalOrder);
        }
        TakeArrivalPlace(*packet, std::move(order));
    }

    if (int r = Decapsulate(engine_.workArea(worker), worker, *packet, p->sa, p->compress != 0,
                            TunnelUncompressedLength(*packet));
        r != OK)
        return r;

    const uint32_t outerSource = d.source, outerDestination = d.destination;
    const uint16_t outerSourcePort = d.sourcePort;
    uint32_t patAddress = 0;
    if (packet->frameLength() >= kIp + 20) {
        const uint32_t v = frameDestination(*packet);
        if (isPatServer(v)) {
            patAddress = v;
            if (outerDestination != v) {
                SetDstAddr(*packet, outerDestination);
                if (logging(worker))
                    log(worker, " Pat detected %s changed to %s ", dq(v).c_str(),
                        dq(outerDestination).c_str());
            }
        }
    }
    if (!CheckAndFill(d, *packet) || d.etherTypeHost != kEtherIpv4) return DECAPSULATED_CHECKAND_FILL_FAIL;
    d.patAddress = patAddress;
    // The inner packet's line follows the tunnel packet's on the same log line.
    LogPacketLine(engine_.log(), worker, PacketLineOf(d, packet.get()));

    const PolicyPacket pp = ToPolicyPacket(d);
    if (!pp.laterFragment()) {
        if (!spad.policyMatch(*p, worker, pp, outerSource)) {
            log(worker, "GIPS_DECAPSULATED_MATCH_FAIL");
            LogPolicyNo(engine_.log(), p->number, worker, false);
            return DECAPSULATED_MATCH_FAIL;
        }
    } else if ((ntohs(d.fragment) & 0x1FFF) * 8 < kFragmentAttackOffset) {
        return GIPS_FRAGMENT_ATTACK;
    }
    if (windowed) {
        claim.policy = nullptr;
        if (!ReplayCommit(*p, sequence)) return ANTIREPLY_FAIL;
    }

    // A SetMtu message from the peer becomes an ICMP message for our stack.
    if (d.protocol == 17 && ntohs(d.destinationPort) == kSetMtuPort) {
        const size_t udp = kIp + ipHeaderLength(*packet);
        const size_t end = std::min(packet->frameLength(), kIp + static_cast<size_t>(totalLength(*packet)));
        if (end >= udp + kUdpHeaderSize) {
            const std::span<const uint8_t> body(packet->block->frame + udp + kUdpHeaderSize, end - udp - kUdpHeaderSize);
            if (auto request = ParseSetMtuMessage(body)) {
                engine_.files().writeSlLine("SendSetMtuToPeer");
                const uint32_t peer = d.source;
                const uint32_t first = engine_.localAddresses()[0];
                SetSrcAddr(*packet, first);
                SetDstAddr(*packet, request->address);
                const uint16_t mtu = static_cast<uint16_t>(std::min<uint32_t>(request->mtu, 0xFFFF));
                PacketRef icmp = MakeIcmpFragNeeded(*packet, peer, first, mtu);
                FreePacket(packet);
                if (icmp) {
                    icmp->block->deviceFlags = platform::kFromNetwork;
                    ReinjectAndFree(kit_, icmp);
                }
                return GIPS_PACKET_TOO_BIG;  // consumed
            }
        }
    }

    d.tunnelSource = outerSource;
    d.tunnelSourcePort = outerSourcePort;
    d.owner = p->owner;
    if (const uint16_t mss = engine_.tcpMss()) ClampTcpMss(*packet, mss);
    return OK;
}

PacketPath::EarlyStep PacketStages::earlyStep() {
    return [this](PacketBuffer& packet, const Turnstile& turnstile, uint32_t ticket) {
        return claimEarly(packet, turnstile, ticket);
    };
}

namespace {
void releaseEarlyClaim(void* policy, uint32_t sequence) { ReplayRelease(*static_cast<EnginePolicy*>(policy), sequence); }
}  // namespace

bool PacketStages::claimEarly(PacketBuffer& packet, const Turnstile& turnstile, uint32_t ticket) {
    // Only what reaches tunnelIn's claim on the way inbound() takes: an
    // unfragmented tunnel packet from the network for one of this host's
    // addresses, of a windowed association. Everything else takes its turn
    // on the packet path, as before.
    if (packet.sendDirection() || packet.early.owner) return false;
    PacketDescriptor d;
    if (!CheckAndFill(d, packet) || d.etherTypeHost != kEtherIpv4 || !d.received) return false;
    if ((ntohs(d.fragment) & 0x3FFF) != 0) return false;  // a fragment, or one to follow
    const auto& local = engine_.localAddresses();
    if (!IsTunnelPacket(packet, d, engine_.endpointPort()) || !IsInAddressList(local.data(), local.size(), d.destination))
        return false;
    const std::span<const uint32_t> localSpan(local.data(), local.size());
    if (IsRouteProbeFragment(packet, localSpan) || IsRouteProbe(packet, localSpan)) return false;
    const size_t at = kIp + ipHeaderLength(packet) + kUdpHeaderSize;
    if (at + kTunnelHeaderSize > packet.frameLength()) return false;
    const uint8_t* payload = packet.block->frame + at;
    const uint32_t spi = platform::loadLe32(payload + 4) & 0x7FFFFFFFu;
    const uint32_t sequence = platform::loadLe32(payload + 8);
    EnginePolicy* p = engine_.spad().findBySpi(spi);
    if (!p || p->kind == kKindGI) return false;
    // A stalled turn: the packet path goes on as with any other packet.
    if (!turnstile.await(ticket)) return false;
    // Refused: tunnelIn asks again (and is refused again) without a turn.
    if (ReplayClaim(*p, sequence)) packet.early = {p, sequence, &releaseEarlyClaim};
    return true;
}

// --- Outbound stage ----------------------------------------------------------

void PacketStages::reverseVipCheck(uint32_t address, const PacketDescriptor& copy, int worker) {
    if (address == kNoVirtualIp) return;
    PolicyPacket pp = ToPolicyPacket(copy);
    pp.destination = address;
    SpadCacheKey key = MakeCacheKey(pp);
    for (uint32_t fragment : {0u, 1u}) {
        key.fragment = fragment;
        if (fragment) key.sourcePort = key.destinationPort = 0;
        if (engine_.spad().cache().forgetOutbound(key)) log(worker, " ReverseVIPCheck");
    }
}

EnginePolicy* PacketStages::lookupUnderNat(PacketDescriptor& d, int worker, PacketRef& packet,
                                           std::shared_ptr<NavInfo>& nav, int& result) {
    Spad& spad = engine_.spad();
    std::lock_guard g(nat_.lock());
    PolicyPacket pp = ToPolicyPacket(d);
    CacheResult again = spad.cache().lookup(pp);
    if (again.outbound) {
        nav = again.nav;
        return again.outbound;
    }
    if (d.tunnelSource != 0) {
        EnginePolicy* o = spad.lookupOutbound(pp, worker);
        if (!o) {
            result = NO_OSPAD_FOUND;
            return nullptr;
        }
        const NatTables::RealKey key{d.tunnelSource, d.tunnelSourcePort, d.source};
        const uint32_t u = o->virtualIp;
        nav = nat_.findReal(key);
        if (nav) {
            if (u == 0 && nav->vip == 0) {
                result = GIPS_NAVINFO_EXIST_BUT_VIRTUAL_IP_IS_NOT_SET;
                return nullptr;
            }
            if (u != 0) {
                const uint32_t s = u == kNoVirtualIp ? d.source : u;
                if (NavLoad(nav->svip) != s) {
                    NavStore(nav->svip, s);
                    nat_.insertVirtual(s, nav);  // the former SVIP's item stays
                }
            }
            NavStore(nav->owner, d.owner);
        } else {
            uint32_t v;
            if (u == kNoVirtualIp) {
                v = d.source;
            } else if (u != 0) {
                v = u;
            } else {
                bool wrapped = false;
                auto assigned = nat_.assignVirtualIp(&wrapped);
                if (wrapped) engine_.log().engine("\n The virtual IP pool went round ");
                if (!assigned) {
                    engine_.log().engine("\n No free virtual IP in the pool for %s ", dq(d.source).c_str());
                    result = GIPS_BEHIND_NAT_BUT_NO_VIRTUAL_IP_IS_ALLOWED;
                    return nullptr;
                }
                v = *assigned;
                engine_.log().engine("\n Assigned ip is %s ", dq(v).c_str());
            }
            nav = std::make_shared<NavInfo>();
            nav->peer = d.tunnelSource;
            nav->real = d.source;
            nav->owner = d.owner;
            nav->peerPort = d.tunnelSourcePort;
            nav->pat = d.patAddress;
            if (u != 0)
                nav->svip = v;
            else
                nav->vip = v;
            if (!nat_.insertReal(key, nav))
                engine_.files().writeSlLine("\n[" + slStamp() + "] duplicate pNat_Real_Info [" + dq(nav->peer) + "]");
            if (!nat_.insertVirtual(v, nav)) {
                auto existing = nat_.findVirtual(v);
                engine_.files().writeSlLine("\n[" + slStamp() + "] duplicate pVirtual_Info [" + dq(v) + "]\n" +
                                            FormatNatInfo(*nav) + (existing ? FormatNatInfo(*existing) : ""));
            }
            if (logging(worker)) log(worker, " NavInfo Created %s", FormatNatInfo(*nav).c_str());
        }
        // Replies to the virtual addresses are looked up anew.
        PacketDescriptor reply = d;
        reply.source = d.destination;
        reply.sourcePort = d.destinationPort;
        reply.destinationPort = d.sourcePort;
        reply.tunnelSource = 0;
        reply.tunnelSourcePort = 0;
        if (const uint32_t s = NavLoad(nav->svip)) reverseVipCheck(s, reply, worker);
        if (nav->vip) reverseVipCheck(nav->vip, reply, worker);
        spad.cache().store(worker, pp, o, nav, spad.generation(), IsSpecificKind(o->kind), false);
        return o;
    }
    // A plain packet, perhaps a reply to a virtual address.
    nav = nat_.findVirtual(d.destination);
    if (nav) {
        const uint32_t real = nav->real;
        if (d.destination != real) {
            if (logging(worker))
                log(worker, " DstChange From %s To %s ", dq(d.destination).c_str(), dq(real).c_str());
            SetDstAddr(*packet, real);
        }
        d.destination = real;
        d.owner = NavLoad(nav->owner);
        pp = ToPolicyPacket(d);
        EnginePolicy* o = spad.lookupOutbound(pp, worker);
        if (!o) {
            result = NO_OSPAD_FOUND;
            return nullptr;
        }
        // The flow is cached under the address the sender used.
        const uint32_t svip = NavLoad(nav->svip);
        pp.destination = svip ? svip : nav->vip;
        spad.cache().store(worker, pp, o, nav, spad.generation(), IsSpecificKind(o->kind), false);
        return o;
    }
    EnginePolicy* o = spad.lookupOutbound(pp, worker);
    if (!o) {
        result = NO_OSPAD_FOUND;
        return nullptr;
    }
    spad.cache().store(worker, pp, o, nullptr, spad.generation(), IsSpecificKind(o->kind), false);
    return o;
}

int PacketStages::outbound(PacketDescriptor& d, int worker, PacketRef& packet, const CacheResult&) {
    const uint16_t length = ntohs(d.totalLength);
    engine_.counters().outboundBytes.fetch_add(length, std::memory_order_relaxed);
    Spad& spad = engine_.spad();

    std::shared_ptr<NavInfo> nav;
    CacheResult cached = spad.cache().lookup(ToPolicyPacket(d));
    EnginePolicy* o = cached.outbound;
    if (o) {
        LogPolicyNo(engine_.log(), o->number, worker, true);
        nav = cached.nav;
    } else {
        int result = OK;
        o = lookupUnderNat(d, worker, packet, nav, result);
        if (!o) {
            FreePacket(packet);
            return result;
        }
    }

    if (o->action == kActionReject) {
        FreePacket(packet);
        return OSPAD_SAYS_REJECT;
    }
    if (o->action == kActionForward) {
        if (nav && d.tunnelSource != 0) {
            const uint32_t source = o->virtualIp != 0 ? NavLoad(nav->svip) : nav->vip;
            if (d.source != source) {
                if (logging(worker))
                    log(worker, " SrcChange From %s to %s ", dq(d.source).c_str(), dq(source).c_str());
                SetSrcAddr(*packet, source);
            }
            d.source = source;
            engine_.tunnelBytes().addFromTunnel(d.owner, length);
        }
        ReinjectAndFree(kit_, packet);
        log(worker, " Fin");
        return OK;
    }
    return applyTunnel(d, worker, packet, *o, nav);
}

int PacketStages::applyTunnel(PacketDescriptor& d, int worker, PacketRef& packet, EnginePolicy& o,
                              const std::shared_ptr<NavInfo>& nav) {
    const uint16_t length = ntohs(d.totalLength);
    const auto& local = engine_.localAddresses();
    uint32_t patSource = 0;
    uint32_t virtualDestination = 0;  // the address a local sender used for this client
    if (nav) {
        engine_.tunnelBytes().addIntoTunnel(o.owner, length);
        const uint32_t svip = NavLoad(nav->svip);
        virtualDestination = svip ? svip : nav->vip;
        if (frameDestination(*packet) != nav->real) {
            if (logging(worker))
                log(worker, " DstChange From %s To %s ", dq(frameDestination(*packet)).c_str(),
                    dq(nav->real).c_str());
            SetDstAddr(*packet, nav->real);
            d.destination = nav->real;
        }
        if (nav->pat != 0 && IsInAddressList(local.data(), local.size(), frameSource(*packet))) {
            if (frameSource(*packet) != nav->pat) {
                if (logging(worker))
                    log(worker, " SrcChange From %s To %s for PAT ", dq(frameSource(*packet)).c_str(),
                        dq(nav->pat).c_str());
                SetSrcAddr(*packet, nav->pat);
                d.source = nav->pat;
            }
            patSource = frameSource(*packet);
        }
    }

    // This worker's copy of the association: transport-mode outer addresses
    // are the packet's own and never written into the shared policy.
    // The copy is taken under the sequence lock: another worker may be
    // numbering a packet of the same policy.
    SaCopy copy;
    SaState& sa = copy.get();
    {
        std::lock_guard g(engine_.sequenceLock());
        sa = o.sa;
    }
    if (o.outerDestinationMode == 0) sa.outerDestination = d.destination;
    if (o.outerSourceMode == 0) sa.outerSource = d.source;
    if (nav) {
        sa.outerDestination = nav->peer;
        sa.outerDestinationPort = nav->peerPort;
    }

    // The route lookup points the frame at the tunnel's adapter and next hop;
    // a message back to the sender needs the frame as it arrived.
    const platform::AdapterHandle arrivedOn = packet->adapter;
    std::array<uint8_t, kIp> arrivedHead;
    std::memcpy(arrivedHead.data(), packet->block->frame, kIp);

    RouteTable& routes = engine_.routes();
    const int r = routes.lookupMtu(*packet, sa.outerDestination);
    if (r == -1) {
        if (!routeRequest_ || !routeRequest_(sa.outerDestination)) {
            engine_.log().engine("\n Failed RouteRequest For %s ", dq(sa.outerDestination).c_str());
            FreePacket(packet);
            // Nothing will answer for this peer: what waited for it goes too.
            routeWaits_.release(sa.outerDestination);
            return GIPS_ROUTE_REQUEST_FAIL;
        }
        engine_.log().engine("\n RouteRequest For %s ", dq(sa.outerDestination).c_str());
        if (routes.raiseRequestCount() < kRouteRequestLimit && requeue_) {
            if (nav && virtualDestination) SetDstAddr(*packet, virtualDestination);
            // The packet waits for the probe to create the route. The route
            // may have come while it was being parked: then it goes on now.
            const uint32_t peer = sa.outerDestination;
            ReleaseArrivalPlace(*packet);  // what arrived after it does not wait a second
            if (routeWaits_.park(peer, packet)) {
                if (routes.find(peer)) releaseWaiting(peer);
            } else {
                FreePacket(packet);
            }
        } else {
            FreePacket(packet);
        }
        return GIPS_ROUTE_REQUEST;
    }

    const int mtu = r - static_cast<int>(kRouteMtuDecrement);
    if (static_cast<int>(totalLength(*packet)) > mtu && mtu >= kMinimumMtu) {
        // Tell the local sender, quoting its packet as it sent it.
        PacketRef clone = ClonePacket(*packet);
        clone->adapter = arrivedOn;
        std::memcpy(clone->block->frame, arrivedHead.data(), kIp);
        if (nav && virtualDestination) {
            if (logging(worker))
                log(worker, " Fragment needed but DF set. MTU =%d DstChange From %s to %s ", mtu,
                    dq(frameDestination(*clone)).c_str(), dq(virtualDestination).c_str());
            SetDstAddr(*clone, virtualDestination);
        }
        if (patSource && frameSource(*clone) != patSource) {
            if (logging(worker))
                log(worker, " SrcChange From %s to %s : the case is sending Mtu to Myself ",
                    dq(frameSource(*clone)).c_str(), dq(patSource).c_str());
            SetSrcAddr(*clone, patSource);
        }
        const uint32_t s = patSource ? patSource : local[0];
        PacketRef icmp = MakeIcmpFragNeeded(*clone, s, static_cast<uint16_t>(mtu));
        if (icmp) {
            if (logging(worker))
                log(worker, " %s says to %s that mtu for %s should set to %d. Forwarding it too ",
                    dq(s).c_str(), dq(frameSource(*clone)).c_str(), dq(frameDestination(*clone)).c_str(),
                    mtu);
            if (d.received) {
                // The sender is out on the network. A stack drops a frame
                // that arrives with one of its own addresses as source, so
                // the message leaves on the wire it came in on, from this
                // adapter's MAC (the quoted frame's destination).
                std::memcpy(icmp->block->frame + 6, clone->block->frame, 6);
                icmp->block->deviceFlags = platform::kFromStack;
            } else {
                icmp->block->deviceFlags = platform::kFromNetwork;
            }
            ReinjectAndFree(kit_, icmp);
        }
    }

    if (const uint16_t mss = engine_.tcpMss()) ClampTcpMss(*packet, mss);

    std::vector<PacketRef> pieces;
    if (FragmentPacket(mtu, pieces, packet) < 0) {
        FreePacket(packet);
        return GIPS_MTU_IS_TOO_SMALL;
    }
    bool failed = false;
    for (size_t i = 0; i < pieces.size(); ++i) {
        PacketRef& piece = pieces[i];
        if (!DecrementTtl(*piece)) {
            log(worker, " TTL exhausted");
            FreePacket(piece);
            failed = true;
            continue;
        }
        if (o.outerSourceMode == kOuterFirstLocal)
            sa.outerSource = local[0];
        else if (o.outerSourceMode == kOuterRandom)
            sa.outerSource = randomOuterSource();
        // Numbered here in the order the packets were queued (the turnstile),
        // encrypted beside other workers, sent in number order through the
        // association's gate, which from here on keeps the packet's place.
        std::shared_ptr<void> gate;
        TurnScope::awaitTurn();
        {
            std::lock_guard g(engine_.sequenceLock());
            if (!o.sendOrder) o.sendOrder = std::make_shared<SendGate>(kGateMostWaiting, &engine_.counters().gateDropped);
            gate = o.sendOrder;
            sa.sequence = ++o.sa.sequence;
            static_cast<SendGate*>(gate.get())->claim(sa.sequence);
        }
        if (i + 1 == pieces.size()) TurnScope::passTurn();
        ReleaseArrivalPlace(*piece);
        GateTicket ticket{std::move(gate), sa.sequence, kit_};
        if (i == 0)
            log(worker, " S=%-6d", static_cast<int>(sa.sequence - 1));
        else
            log(worker, "\n %d fragmented part                                                      S=%-6d",
                static_cast<int>(i), static_cast<int>(sa.sequence - 1));
        // Inside a worker's run the encryption waits for the run's end (so
        // the next run's numbering does not wait for it); with the packet
        // log on it is done here, so the packet's lines stay together.
        if (!engine_.log().packetLogOn(worker) && deferSeal(sa, o.compress != 0, piece, ticket, worker)) continue;
        if (sealAndSend(sa, o.compress != 0, std::move(piece), ticket, worker) != OK) failed = true;
    }
    return failed ? SOME_ERROR_DURING_ENCAP : OK;
}

int PacketStages::sealAndSend(SaState& sa, bool compress, PacketRef piece, GateTicket& ticket, int worker) {
    const int e = Encapsulate(sa, engine_.workArea(worker), compress, *piece, worker, engine_.ipIdCounter());
    if (e != OK) {
        log(worker, "Error on Encapsule %s", std::string(ResultName(e)).c_str());
        return e;
    }
    uint8_t* udp = piece->block->frame + kIp + kOuterIpHeaderSize;
    udp[6] = udp[7] = 0;
    PacketDescriptor check;
    if (!CheckAndFill(check, *piece)) {
        log(worker, " CHECK_AND_FILL_FAILED_AFTER_Encap");
        return CHECK_AND_FILL_FAILED_AFTER_Encap;
    }
    ticket.send(std::move(piece));
    log(worker, " Fin");
    return OK;
}

namespace {

// Numbered pieces whose encryption waits for the end of this thread's open
// DeferScope. The association copies keep their room from run to run.
struct SealJob {
    PacketStages* stages;
    PacketRef piece;
    GateTicket ticket;
    bool compress;
    int worker;
};
thread_local std::vector<SealJob> tSealJobs;
thread_local std::vector<SaState> tSealSa;  // tSealSa[i] is tSealJobs[i]'s

}  // namespace

bool PacketStages::deferSeal(const SaState& sa, bool compress, PacketRef& piece, GateTicket& ticket, int worker) {
    DeferScope* scope = DeferScope::current();
    if (!scope || !scope->atEnd(&PacketStages::runDeferredSeals, nullptr)) return false;
    const size_t i = tSealJobs.size();
    if (tSealSa.size() <= i) tSealSa.resize(i + 1);
    tSealSa[i] = sa;
    tSealJobs.push_back(SealJob{this, std::move(piece), std::move(ticket), compress, worker});
    return true;
}

void PacketStages::runDeferredSeals(void*) {
    // In order: one association's pieces reach its gate in number order, and
    // the gate hands them on without waiting for one that is late.
    for (size_t i = 0; i < tSealJobs.size(); ++i) {
        PacketStages* stages = tSealJobs[i].stages;
        try {
            SealJob& job = tSealJobs[i];
            stages->sealAndSend(tSealSa[i], job.compress, std::move(job.piece), job.ticket, job.worker);
        } catch (...) {
            stages->engine_.counters().exceptions.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // A ticket not used (its piece failed) gives its number up here.
    tSealJobs.clear();
}

}  // namespace corvan::service
