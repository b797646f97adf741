// The engine's inbound and outbound stages on the in-memory kit: address
// rewriting and MSS clamping with checksums checked by an independent sum,
// the virtual-IP pool and NAT trees, and tunnels between two engines — a
// client and a gateway — carrying traffic both ways.
#include "service/engine/stages/stages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crypto/crlib.h"
#include "platform/byte_order.h"
#include "platform/packet_filter/memory_kit.h"
#include "platform/registry.h"
#include "service/base/address.h"
#include "service/engine/capture/capture.h"
#include "service/engine/engine.h"
#include "service/engine/stages/packet_rewrite.h"
#include "service/engine/tunnel/icmp.h"
#include "service/engine/tunnel/route_probe.h"
#include "service/spad/builtin_policies.h"
#include "service/spad/startup_config.h"
#include "test_support.h"

namespace corvan::service {
namespace {

using namespace std::chrono_literals;
using platform::memkit::Frame;
using Bytes = std::vector<uint8_t>;

uint32_t ip(const char* s) { return ParseDottedQuad(s); }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t raw32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

const uint8_t kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
const uint8_t kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};

// One's-complement sum, written apart from the engine's.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) s += static_cast<uint32_t>(p[n - 1]) << 8;
    return s;
}
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(s);
}

// Checks the IPv4 header sum and, for an unfragmented TCP or UDP packet
// with a checksum, the transport sum over the pseudo header.
::testing::AssertionResult ChecksumsValid(const uint8_t* frame) {
    const uint8_t* h = frame + 14;
    const size_t ihl = static_cast<size_t>(h[0] & 0x0F) * 4;
    if (fold(sum16(h, ihl)) != 0xFFFF) return ::testing::AssertionFailure() << "IPv4 header checksum";
    const size_t total = be16(h + 2);
    if ((be16(h + 6) & 0x3FFF) != 0) return ::testing::AssertionSuccess();
    if (h[9] != 6 && h[9] != 17) return ::testing::AssertionSuccess();
    const uint8_t* l4 = h + ihl;
    if (h[9] == 17 && be16(l4 + 6) == 0) return ::testing::AssertionSuccess();
    uint32_t s = sum16(h + 12, 8);
    s += h[9];
    s += static_cast<uint32_t>(total - ihl);
    s = sum16(l4, total - ihl, s);
    if (fold(s) != 0xFFFF) return ::testing::AssertionFailure() << "transport checksum";
    return ::testing::AssertionSuccess();
}

// Ethernet + IPv4 (20 bytes) + `l4`, the transport checksum filled in.
Frame Packet(uint32_t src, uint32_t dst, uint8_t protocol, Bytes l4, uint16_t fragment = 0, uint8_t ttl = 64) {
    Frame f(14 + 20 + l4.size());
    std::memcpy(f.data(), kMacB, 6);
    std::memcpy(f.data() + 6, kMacA, 6);
    f[12] = 0x08;
    uint8_t* h = f.data() + 14;
    const size_t total = 20 + l4.size();
    h[0] = 0x45;
    h[2] = static_cast<uint8_t>(total >> 8);
    h[3] = static_cast<uint8_t>(total);
    h[4] = 0x31;
    h[6] = static_cast<uint8_t>(fragment >> 8);
    h[7] = static_cast<uint8_t>(fragment);
    h[8] = ttl;
    h[9] = protocol;
    std::memcpy(h + 12, &src, 4);
    std::memcpy(h + 16, &dst, 4);
    std::memcpy(h + 20, l4.data(), l4.size());
    const uint16_t c = static_cast<uint16_t>(~fold(sum16(h, 20)));
    h[10] = static_cast<uint8_t>(c >> 8);
    h[11] = static_cast<uint8_t>(c);
    if (fragment == 0 && (protocol == 6 || protocol == 17)) {
        const size_t at = protocol == 6 ? 16 : 6;
        uint32_t s = sum16(h + 12, 8) + protocol + static_cast<uint32_t>(l4.size());
        s = sum16(h + 20, l4.size(), s);
        uint16_t t = static_cast<uint16_t>(~fold(s));
        if (protocol == 17 && t == 0) t = 0xFFFF;
        h[20 + at] = static_cast<uint8_t>(t >> 8);
        h[20 + at + 1] = static_cast<uint8_t>(t);
    }
    return f;
}

Bytes Udp(uint16_t sport, uint16_t dport, size_t payload, uint8_t fill = 0x5A) {
    Bytes b(8 + payload, fill);
    const size_t n = b.size();
    b[0] = static_cast<uint8_t>(sport >> 8);
    b[1] = static_cast<uint8_t>(sport);
    b[2] = static_cast<uint8_t>(dport >> 8);
    b[3] = static_cast<uint8_t>(dport);
    b[4] = static_cast<uint8_t>(n >> 8);
    b[5] = static_cast<uint8_t>(n);
    b[6] = b[7] = 0;
    return b;
}

// A TCP header with `options` (padded to whole words) and `payload` bytes.
Bytes Tcp(uint16_t sport, uint16_t dport, uint8_t flags, Bytes options = {}, size_t payload = 0) {
    while (options.size() % 4) options.push_back(0);
    Bytes b(20 + options.size() + payload, 0x11);
    b[0] = static_cast<uint8_t>(sport >> 8);
    b[1] = static_cast<uint8_t>(sport);
    b[2] = static_cast<uint8_t>(dport >> 8);
    b[3] = static_cast<uint8_t>(dport);
    std::memset(b.data() + 4, 0, 8);
    b[12] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
    b[13] = flags;
    b[14] = 0xFF;
    b[15] = 0xFF;
    b[16] = b[17] = b[18] = b[19] = 0;
    if (!options.empty()) std::memcpy(b.data() + 20, options.data(), options.size());
    return b;
}

PacketRef ToBuffer(const Frame& f, platform::AdapterHandle adapter, uint32_t flags) {
    PacketRef p = AllocatePacket(adapter);
    p->block->deviceFlags = flags;
    p->block->length = static_cast<uint32_t>(f.size());
    std::memcpy(p->block->frame, f.data(), f.size());
    return p;
}

Frame FrameOf(const PacketBuffer& p) { return Frame(p.block->frame, p.block->frame + p.block->length); }

// --- Rewrites and checksums --------------------------------------------------

TEST(PacketRewrite, AddressChangesKeepEveryChecksumValid) {
    struct Row {
        const char* what;
        uint8_t protocol;
        Bytes l4;
        uint16_t fragment;
        bool transportTouched;
    } rows[] = {
        {"TCP", 6, Tcp(40000, 80, 0x18, {}, 33), 0, true},
        {"UDP", 17, Udp(5000, 53, 41), 0, true},
        {"UDP, odd length", 17, Udp(5000, 53, 6), 0, true},
        {"ICMP", 1, Bytes{8, 0, 0, 0, 0, 1, 0, 1}, 0, false},
        {"later TCP fragment", 6, Bytes(64, 0xAB), 0x0020, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        Frame f = Packet(ip("10.0.0.5"), ip("192.168.50.7"), r.protocol, r.l4, r.fragment);
        PacketRef p = ToBuffer(f, {1, 1}, platform::kFromStack);
        ASSERT_TRUE(SetSrcAddr(*p, ip("10.252.0.1")));
        ASSERT_TRUE(SetDstAddr(*p, ip("172.31.255.254")));
        const uint8_t* h = p->block->frame + 14;
        EXPECT_EQ(raw32(h + 12), ip("10.252.0.1"));
        EXPECT_EQ(raw32(h + 16), ip("172.31.255.254"));
        EXPECT_TRUE(ChecksumsValid(p->block->frame));
        // Bytes past the IPv4 header change only where the transport checksum is.
        const Frame after = FrameOf(*p);
        size_t changed = 0;
        for (size_t i = 34; i < f.size(); ++i) changed += after[i] != f[i];
        if (!r.transportTouched) {
            EXPECT_EQ(changed, 0u);
        }
        // The full recompute agrees with the incremental update.
        PacketRef copy = ClonePacket(*p);
        FixIpChecksum(*copy);
        FixL4Checksum(*copy);
        EXPECT_EQ(FrameOf(*copy), after);
    }
    // A UDP datagram sent without a checksum keeps none.
    Frame f = Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(1, 2, 10));
    f[14 + 20 + 6] = f[14 + 20 + 7] = 0;
    PacketRef p = ToBuffer(f, {1, 1}, platform::kFromStack);
    SetDstAddr(*p, ip("10.1.2.3"));
    EXPECT_EQ(be16(p->block->frame + 14 + 20 + 6), 0);
    EXPECT_TRUE(ChecksumsValid(p->block->frame));
}

TEST(PacketRewrite, InetChecksumKnownAnswer) {
    // RFC 1071's example bytes: sum 0xDDF2, checksum 0x220D.
    const uint8_t bytes[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(InetChecksum(sizeof bytes, bytes), 0x220D);
    const uint8_t odd[] = {0x45, 0x00, 0x01};
    EXPECT_EQ(InetChecksum(sizeof odd, odd), static_cast<uint16_t>(~(0x4500 + 0x0100)));
}

TEST(PacketRewrite, MssClampFindsTheOptionAndOnlyLowers) {
    const Bytes mss1460{2, 4, 0x05, 0xB4};
    const Bytes mss1200{2, 4, 0x04, 0xB0};
    struct Row {
        const char* what;
        uint8_t flags;
        Bytes options;
        bool clamped;
        size_t mssAt;  // option value offset in the TCP header, 0: none
    } rows[] = {
        {"SYN, MSS first", 0x02, mss1460, true, 22},
        {"SYN-ACK, MSS first", 0x12, mss1460, true, 22},
        {"SYN, MSS after NOP, NOP, window scale", 0x02, {1, 1, 3, 3, 7, 2, 4, 0x05, 0xB4}, true, 27},
        {"SYN, MSS after SACK-permitted and timestamps",
         0x02,
         {4, 2, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0x05, 0xB4},
         true,
         34},
        {"SYN, MSS already below the clamp", 0x02, mss1200, false, 22},
        {"SYN, timestamps first, no MSS", 0x02, {8, 10, 1, 2, 3, 4, 0x05, 0xB4, 7, 8}, false, 0},
        {"SYN, option length 0 (malformed)", 0x02, {3, 0, 2, 4, 0x05, 0xB4}, false, 0},
        {"SYN, MSS cut by the header end", 0x02, {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 0x05}, false, 0},
        {"ACK with an MSS-like option", 0x10, mss1460, false, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        Frame f = Packet(ip("10.0.0.5"), ip("192.168.50.7"), 6, Tcp(40000, 443, r.flags, r.options, 12));
        PacketRef p = ToBuffer(f, {1, 1}, platform::kFromStack);
        EXPECT_EQ(ClampTcpMss(*p, htons(1360)), r.clamped);
        const uint8_t* tcp = p->block->frame + 34;
        if (r.clamped) {
            EXPECT_EQ(be16(tcp + r.mssAt), 1360);
        } else {
            EXPECT_EQ(FrameOf(*p), f);
        }
        EXPECT_TRUE(ChecksumsValid(p->block->frame));
    }
}

TEST(PacketRewrite, TtlZeroIsRefusedNeverWrapped) {
    for (uint8_t ttl : {uint8_t(0), uint8_t(1), uint8_t(64), uint8_t(255)}) {
        SCOPED_TRACE(ttl);
        PacketRef p = ToBuffer(Packet(ip("10.0.0.5"), ip("10.0.0.6"), 17, Udp(1, 2, 4), 0, ttl), {1, 1},
                               platform::kFromStack);
        EXPECT_EQ(DecrementTtl(*p), ttl != 0);
        EXPECT_EQ(p->block->frame[14 + 8], ttl == 0 ? 0 : ttl - 1);
        EXPECT_TRUE(ChecksumsValid(p->block->frame));
    }
}

// --- Pool and NAT trees -------------------------------------------------------

TEST(VirtualIpPool, FirstAddressAndSkippedOctets) {
    NatTables nat;
    nat.reset(MakeVirtualIpPool(ip("10.252.0.0"), ip("255.252.0.0")));
    std::lock_guard g(nat.lock());
    EXPECT_EQ(nat.assignVirtualIp(), ip("10.252.0.1"));
    EXPECT_EQ(nat.assignVirtualIp(), ip("10.252.0.2"));
    // Past .254 the next address handed out is .1 of the next block.
    std::vector<uint32_t> seen{ntohl(ip("10.252.0.1")), ntohl(ip("10.252.0.2"))};
    for (int i = 2; i < 300; ++i) seen.push_back(ntohl(*nat.assignVirtualIp()));
    EXPECT_EQ(seen[253], ntohl(ip("10.252.0.254")));
    EXPECT_EQ(seen[254], ntohl(ip("10.252.1.1")));
    for (uint32_t a : seen) {
        EXPECT_NE(a & 0xFF, 0u);
        EXPECT_NE(a & 0xFF, 255u);
    }
}

TEST(VirtualIpPool, AWrappedPoolSkipsHeldAddressesAndRefusesWhenFull) {
    NatTables nat;
    nat.reset(MakeVirtualIpPool(ip("10.9.8.0"), ip("255.255.255.128")));  // .1 .. .127
    std::lock_guard g(nat.lock());
    bool wrapped = false;
    for (uint32_t i = 1; i <= 127; ++i) {
        auto a = nat.assignVirtualIp(&wrapped);
        ASSERT_TRUE(a);
        EXPECT_EQ(ntohl(*a) & 0xFF, i);
        if (i % 2) nat.insertVirtual(*a, std::make_shared<NavInfo>());  // odd ones stay held
    }
    EXPECT_TRUE(wrapped) << "the address after .127 is the network again";
    // Round two: only the even addresses are free.
    auto a = nat.assignVirtualIp(&wrapped);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, ip("10.9.8.2"));
    for (uint32_t i = 4; i <= 126; i += 2) nat.insertVirtual(htonl(ntohl(ip("10.9.8.0")) | i), std::make_shared<NavInfo>());
    nat.insertVirtual(ip("10.9.8.2"), std::make_shared<NavInfo>());
    EXPECT_FALSE(nat.assignVirtualIp()) << "every usable address is held";
}

// A token's configuration is taken when network AND mask is the network,
// so the mask may have gaps (its pool then cycles through a few addresses)
// or cover only unusable addresses: each search ends promptly.
TEST(VirtualIpPool, OddPoolsGiveTheirAddressesThenRefusePromptly) {
    NatTables nat;
    // 0.0.0.0 with mask 0.0.0.1: no usable address at all.
    nat.reset(MakeVirtualIpPool(ip("0.0.0.0"), ip("0.0.0.1")));
    {
        std::lock_guard g(nat.lock());
        EXPECT_FALSE(nat.assignVirtualIp());
    }
    // Pools of consecutive addresses whose first octets are never usable.
    nat.reset(MakeVirtualIpPool(ip("224.0.0.0"), ip("224.0.0.0")));
    {
        std::lock_guard g(nat.lock());
        bool wrapped = false;
        EXPECT_FALSE(nat.assignVirtualIp(&wrapped));
        EXPECT_TRUE(wrapped);
    }
    nat.reset(MakeVirtualIpPool(ip("0.0.0.0"), ip("0.0.0.0")));
    {
        std::lock_guard g(nat.lock());
        EXPECT_EQ(nat.assignVirtualIp(), ip("1.0.0.1"));
        EXPECT_EQ(nat.assignVirtualIp(), ip("1.0.0.2"));
    }
    // 10.1.0.5 with mask 255.255.0.255: the one address 10.1.0.5 in reach.
    nat.reset(MakeVirtualIpPool(ip("10.1.0.5"), ip("255.255.0.255")));
    std::lock_guard g(nat.lock());
    auto a = nat.assignVirtualIp();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, ip("10.1.0.5"));
    nat.insertVirtual(*a, std::make_shared<NavInfo>());
    EXPECT_FALSE(nat.assignVirtualIp()) << "its only address is held";
}

TEST(NatTables, ReleaseDropsTheNavInfoWithItsLastAddress) {
    NatTables nat;
    nat.reset(MakeVirtualIpPool(ip("10.252.0.0"), ip("255.252.0.0")));
    auto n = std::make_shared<NavInfo>();
    n->peer = ip("198.51.100.10");
    n->peerPort = htons(4500);
    n->real = ip("10.0.0.5");
    n->vip = ip("10.252.0.1");
    n->svip = ip("172.16.0.9");
    {
        std::lock_guard g(nat.lock());
        ASSERT_TRUE(nat.insertReal({n->peer, n->peerPort, n->real}, n));
        EXPECT_FALSE(nat.insertReal({n->peer, n->peerPort, n->real}, n));
        ASSERT_TRUE(nat.insertVirtual(n->vip, n));
        ASSERT_TRUE(nat.insertVirtual(ip("172.16.0.8"), n));  // a former SVIP's item
        ASSERT_TRUE(nat.insertVirtual(n->svip, n));
    }
    EXPECT_EQ(FormatNatInfo(*n),
              "NIp:198.51.100.10 RIP:10.0.0.5 VIP:10.252.0.1 UID:0 NPrt:" + std::to_string(htons(4500)) +
                  " SVIP:172.16.0.9 PIP:0.0.0.0 ");
    nat.releaseVirtualAddress(ip("172.16.0.8"));
    EXPECT_EQ(n->svip, ip("172.16.0.9")) << "a stale item leaves the current SVIP alone";
    std::shared_ptr<NavInfo> ref = n;
    nat.releaseVirtualAddress(n->vip, &ref);
    EXPECT_EQ(n->vip, 0u);
    EXPECT_TRUE(ref);
    EXPECT_EQ(nat.realCount(), 1u);
    nat.releaseVirtualAddress(ip("172.16.0.9"), &ref);
    EXPECT_FALSE(ref);
    EXPECT_EQ(nat.realCount(), 0u);
    EXPECT_EQ(nat.virtualCount(), 0u);
}

// --- Two engines on the in-memory kit ----------------------------------------

// Adds a policy to `spad` (the database owns it). Inbound kinds go through
// InitESAD (SPI entry, contexts); outbound ones with their contexts to the
// end of the outbound list (or its front), where masked selectors are
// searched.
EnginePolicy& AddPolicy(Spad& spad, std::unique_ptr<EnginePolicy> p, bool front = false) {
    EnginePolicy* raw = p.get();
    auto changes = spad.beginChanges();
    if (!IsOutboundKind(raw->kind)) {
        spad.initEsad(std::move(p), spad.inbound(), true);
    } else {
        if (raw->action == kActionApply) {
            const std::string cipher = AlgorithmName(raw->cipherId), hash = AlgorithmName(raw->hashId);
            EXPECT_EQ(spad.createSaContexts(*raw, cipher.c_str(), hash.c_str()), crypto::CRLIB_OK);
        }
        if (front)
            spad.outbound().push_front(p.release());
        else
            spad.outbound().push_back(p.release());
    }
    return *raw;
}

struct Recorder final : platform::memkit::FramePort {
    std::mutex mutex;
    std::vector<Frame> frames;
    void receiveFrame(Frame f) override {
        std::lock_guard g(mutex);
        frames.push_back(std::move(f));
    }
    std::vector<Frame> take() {
        std::lock_guard g(mutex);
        return std::exchange(frames, {});
    }
};

EngineTimings Fast() {
    EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    return t;
}

constexpr uint16_t kPort = 4500;

// One engine with one adapter: what it sends up to its stack and out on its
// wire is recorded; the stages are called directly, as worker 0.
struct Node {
    // `libraryHooks`: the engine starts and finalises the algorithm library
    // as the service's does.
    Node(const char* address, const uint8_t mac[6], int workers = 1, bool libraryHooks = false) : local(ip(address)) {
        reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, static_cast<uint32_t>(workers));
        adapter = kit.addAdapter("eth0", mac);
        kit.connectStack(adapter, &stack);
        wire.attach(1, &wireEnd);
        kit.connectWire(adapter, wire, 0);
        EngineParts parts;
        if (libraryHooks) SetAlgorithmLibraryHooks(parts);
        const uint32_t a = local;
        parts.localAddresses = [a](Engine&) { return std::vector<uint32_t>{a}; };
        engine = std::make_unique<Engine>(reg, dir.path(), std::move(parts), Fast());
        engine->setClientPort(kPort);
        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(engine->waitRunning(5s)) << engine->failure();
        stages = std::make_unique<PacketStages>(*engine, kit);
        stages->reset(MakeVirtualIpPool(ip("10.252.0.0"), ip("255.252.0.0")), {});
        stages->setRouteRequest([this](uint32_t peer) {
            routeRequests.push_back(peer);
            return true;
        });
        stages->setRequeue([this](PacketRef p) { requeued.push_back(std::move(p)); });
    }
    ~Node() {
        stages.reset();
        engine->stop(5s);
        engine.reset();
    }

    // A route to `peer` as a probe of `probeTotal` bytes would teach it.
    void route(const char* peer, size_t probeTotal = 1500) {
        PacketRef probe = ToBuffer(Packet(local, ip(peer), 17, Udp(kPort, kPort, probeTotal - 28)), adapter,
                                   platform::kFromStack);
        engine->routes().add(*probe);
    }

    EnginePolicy& add(std::unique_ptr<EnginePolicy> p, bool front = false) {
        return AddPolicy(engine->spad(), std::move(p), front);
    }

    int in(const Frame& f, bool fromWire, PacketDescriptor& d, PacketRef& p) {
        p = ToBuffer(f, adapter, fromWire ? platform::kFromNetwork : platform::kFromStack);
        EXPECT_TRUE(CheckAndFill(d, *p));
        std::lock_guard g(engine->processorLock(0));
        CacheResult cache;
        return stages->inbound(p, 0, d, cache);
    }
    // Both stages, as the dispatch runs them: the inbound result, or the
    // outbound one when the inbound stage let the packet through.
    int both(const Frame& f, bool fromWire) {
        PacketDescriptor d;
        PacketRef p;
        const int r = in(f, fromWire, d, p);
        if (r != OK) return r;
        std::lock_guard g(engine->processorLock(0));
        CacheResult cache;
        return stages->outbound(d, 0, p, cache);
    }

    uint32_t local;
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    std::shared_ptr<platform::memkit::MemoryNetwork> net =
        std::make_shared<platform::memkit::MemoryNetwork>(platform::memkit::Dispatch::Synchronous);
    platform::memkit::MemoryPacketFilter kit{net, 104u};
    platform::AdapterHandle adapter;
    Recorder stack, wireEnd;
    platform::memkit::MemoryWire wire{*net, platform::memkit::WireFaults{}};
    std::unique_ptr<Engine> engine;
    std::unique_ptr<PacketStages> stages;
    std::vector<uint32_t> routeRequests;
    std::vector<PacketRef> requeued;
};

uint32_t AlgorithmId(const char* name) {
    int32_t id = 0;
    crypto::crlib_algorithm_id(name, &id);
    return static_cast<uint32_t>(id);
}

std::unique_ptr<EnginePolicy> Policy(uint32_t kind, uint32_t action, const char* src, const char* srcMask,
                                     const char* dst, const char* dstMask) {
    auto p = std::make_unique<EnginePolicy>();
    p->kind = kind;
    p->action = action;
    p->source = ip(src);
    p->sourceMask = ip(srcMask);
    p->destination = ip(dst);
    p->destinationMask = ip(dstMask);
    return p;
}

// An Apply policy with the shared test keys (sha1 + aes).
std::unique_ptr<EnginePolicy> Tunnel(uint32_t kind, uint32_t spi, const char* src, const char* srcMask,
                                     const char* dst, const char* dstMask) {
    auto p = Policy(kind, kActionApply, src, srcMask, dst, dstMask);
    p->hashId = AlgorithmId("sha1");
    p->cipherId = AlgorithmId("aes");
    for (size_t i = 0; i < 64; ++i) {
        p->macKey[i] = static_cast<uint8_t>(0x40 + i);
        p->cipherKey[i] = static_cast<uint8_t>(0x90 ^ i);
    }
    p->sa.spi = spi;
    p->sa.outerSourcePort = htons(kPort);
    p->sa.outerDestinationPort = htons(kPort);
    p->outerSourceMode = 0xFFFFFFFFu;  // the first local address
    p->outerDestinationMode = 2;       // the policy's own
    return p;
}

class StagesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK); }
};

TEST_F(StagesTest, PlainPacketsMeetTheInboundPolicies) {
    Node n("192.0.2.7", kMacA);
    n.add(Policy(kKindGI, kActionForward, "198.51.100.0", "255.255.255.0", "0.0.0.0", "0.0.0.0"));
    n.add(Policy(kKindGI, kActionReject, "203.0.113.0", "255.255.255.0", "0.0.0.0", "0.0.0.0"));
    n.add(Tunnel(kKindGI, 0x51, "10.0.0.0", "255.0.0.0", "0.0.0.0", "0.0.0.0"));
    struct Row {
        const char* what;
        const char* source;
        uint16_t fragment;
        int result;
    } rows[] = {
        {"Forward", "198.51.100.1", 0, OK},
        {"Reject", "203.0.113.5", 0, POLICY_REJECT},
        {"Apply, but in the clear", "10.1.2.3", 0, SHOULD_BE_SECURE},
        {"no policy", "100.64.0.1", 0, CANT_FIND_INBOUND_SPAD},
        {"fragment at offset 176", "198.51.100.1", 176 / 8, GIPS_FRAGMENT_ATTACK},
        {"fragment at offset 184", "198.51.100.1", 184 / 8, OK},
        {"fragment at offset 8", "198.51.100.1", 1, GIPS_FRAGMENT_ATTACK},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        PacketDescriptor d;
        PacketRef p;
        EXPECT_EQ(n.in(Packet(ip(r.source), n.local, 17, Udp(7, 9, 40), r.fragment), true, d, p), r.result);
        // Twice: the second answer comes from the flow cache.
        if (r.fragment == 0) {
            EXPECT_EQ(n.in(Packet(ip(r.source), n.local, 17, Udp(7, 9, 40)), true, d, p), r.result);
        }
    }
    const uint64_t counted = n.engine->counters().inboundBytes.load();
    EXPECT_EQ(counted, 68u * 11);
}

TEST_F(StagesTest, FragmentationNeededMessagesBelowTheMinimumAreRefused) {
    Node n("192.0.2.7", kMacA);
    n.route("198.51.100.20");
    for (uint16_t mtu : {uint16_t(199), uint16_t(200), uint16_t(1400)}) {
        SCOPED_TRACE(mtu);
        // A router's message about one of our tunnel packets to 198.51.100.20.
        Frame quoted = Packet(n.local, ip("198.51.100.20"), 17, Udp(kPort, kPort, 8));
        Bytes icmp{3, 4, 0, 0, 0, 0, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)};
        icmp.insert(icmp.end(), quoted.begin() + 14, quoted.begin() + 14 + 28);
        const uint16_t c = static_cast<uint16_t>(~fold(sum16(icmp.data(), icmp.size())));
        icmp[2] = static_cast<uint8_t>(c >> 8);
        icmp[3] = static_cast<uint8_t>(c);
        PacketDescriptor d;
        PacketRef p;
        const int r = n.in(Packet(ip("192.0.2.1"), n.local, 1, icmp), true, d, p);
        if (mtu < 200) {
            EXPECT_EQ(r, GIPS_MTU_IS_TOO_SMALL);
            EXPECT_EQ(n.engine->routes().find(ip("198.51.100.20"))->mtu, 1604u);
            EXPECT_TRUE(n.stack.take().empty());
        } else {
            EXPECT_EQ(r, GIPS_MTU_UPDATE);
            EXPECT_EQ(n.engine->routes().find(ip("198.51.100.20"))->mtu, mtu);
            EXPECT_EQ(n.stack.take().size(), 1u) << "the message goes on to the stack";
        }
    }
}

// A client (A, 198.51.100.10, inner 10.0.0.5) and a gateway (B, 203.0.113.1)
// with a LAN 192.168.50.0/24 behind it.
class TunnelPair : public StagesTest {
protected:
    static constexpr uint32_t kClientToGateway = 0x1001;
    static constexpr uint32_t kGatewayToClient = 0x2002;

    void SetUp() override {
        StagesTest::SetUp();
        a = std::make_unique<Node>("198.51.100.10", kMacA);
        b = std::make_unique<Node>("203.0.113.1", kMacB);
        addPolicies();
    }

    void addPolicies() {
        // Client: LAN traffic goes into the tunnel; what comes out of it is taken.
        a->add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
        auto out = Tunnel(kKindGO, kClientToGateway, "10.0.0.0", "255.0.0.0", "192.168.50.0", "255.255.255.0");
        out->sa.outerDestination = b->local;
        a->add(std::move(out));
        a->add(Tunnel(kKindSI, kGatewayToClient, "192.168.50.0", "255.255.255.0", "0.0.0.0", "0.0.0.0"));
        a->add(Policy(kKindGO, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
        a->route("203.0.113.1");
        // Gateway: tunnel traffic from 10/8 leaves to the LAN from a pool
        // address; replies to the clients go back into their tunnels.
        inbound = &b->add(Tunnel(kKindSI, kClientToGateway, "10.0.0.0", "255.0.0.0", "0.0.0.0", "0.0.0.0"));
        auto lan = Policy(kKindGO, kActionForward, "0.0.0.0", "0.0.0.0", "192.168.50.0", "255.255.255.0");
        lan->virtualIp = 0;  // from the pool
        b->add(std::move(lan));
        b->add(Policy(kKindGI, kActionForward, "192.168.50.0", "255.255.255.0", "0.0.0.0", "0.0.0.0"));
        auto back = Tunnel(kKindGO, kGatewayToClient, "192.168.50.0", "255.255.255.0", "10.0.0.0", "255.0.0.0");
        back->sa.outerDestination = a->local;
        b->add(std::move(back));
        b->route("198.51.100.10");
        b->route("198.51.100.77");
    }

    // The client sends `inner` from its stack; the one tunnel frame on the wire.
    Frame clientSends(const Frame& inner) {
        EXPECT_EQ(a->both(inner, false), OK);
        auto out = a->wireEnd.take();
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? Frame{} : out[0];
    }

    std::unique_ptr<Node> a, b;
    EnginePolicy* inbound = nullptr;
};

TEST_F(TunnelPair, TrafficCrossesBothWaysWithAPoolAddressOnTheLan) {
    const Frame request = Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(33000, 53, 300));
    const Frame wire = clientSends(request);
    // Only UDP between the engine ports on the wire.
    ASSERT_GE(wire.size(), 42u);
    EXPECT_EQ(wire[14 + 9], 17);
    EXPECT_EQ(raw32(wire.data() + 14 + 12), a->local);
    EXPECT_EQ(raw32(wire.data() + 14 + 16), b->local);
    EXPECT_EQ(be16(wire.data() + 34), kPort);
    EXPECT_EQ(be16(wire.data() + 36), kPort);
    EXPECT_EQ(std::search(wire.begin(), wire.end(), request.begin() + 14 + 20 + 8, request.begin() + 14 + 60),
              wire.end())
        << "the inner payload does not travel in the clear";

    // The gateway opens it and sends it on to the LAN from 10.252.0.1.
    EXPECT_EQ(b->both(wire, true), OK);
    auto lan = b->stack.take();
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(raw32(lan[0].data() + 14 + 12), ip("10.252.0.1"));
    EXPECT_EQ(raw32(lan[0].data() + 14 + 16), ip("192.168.50.7"));
    EXPECT_TRUE(ChecksumsValid(lan[0].data()));
    EXPECT_EQ(Bytes(lan[0].begin() + 42, lan[0].end()), Bytes(request.begin() + 42, request.end()));
    EXPECT_EQ(b->engine->tunnelBytes().snapshot().fromTunnel, 328u);
    EXPECT_EQ(b->stages->nat().realCount(), 1u);

    // The LAN host answers the pool address: back into the client's tunnel.
    const Frame reply = Packet(ip("192.168.50.7"), ip("10.252.0.1"), 17, Udp(53, 33000, 100));
    EXPECT_EQ(b->both(reply, true), OK);
    auto back = b->wireEnd.take();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(raw32(back[0].data() + 14 + 16), a->local);
    EXPECT_EQ(be16(back[0].data() + 36), kPort);
    EXPECT_EQ(b->engine->tunnelBytes().snapshot().intoTunnel, 128u);

    // The client opens it: the reply to its real address reaches its stack.
    EXPECT_EQ(a->both(back[0], true), OK);
    auto delivered = a->stack.take();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(raw32(delivered[0].data() + 14 + 12), ip("192.168.50.7"));
    EXPECT_EQ(raw32(delivered[0].data() + 14 + 16), ip("10.0.0.5"));
    EXPECT_TRUE(ChecksumsValid(delivered[0].data()));
    EXPECT_EQ(Bytes(delivered[0].begin() + 42, delivered[0].end()), Bytes(reply.begin() + 42, reply.end()));

    // A replayed tunnel frame is refused.
    EXPECT_EQ(b->both(wire, true), ANTIREPLY_FAIL);
}

// An engine with the service's lifecycle hooks finalises the algorithm
// library when it stops; the next one starts it again, and tunnels work on
// the new library.
TEST_F(TunnelPair, EnginesStartTheLibraryAgainAfterAStopFinalisedIt) {
    a.reset();
    b.reset();
    EXPECT_TRUE(crypto::crlib_initialised());  // engines without the hooks leave it
    a = std::make_unique<Node>("198.51.100.10", kMacA, 1, true);
    b = std::make_unique<Node>("203.0.113.1", kMacB, 1, true);
    EXPECT_TRUE(crypto::crlib_initialised());
    addPolicies();
    a.reset();  // its policies go, then the library
    EXPECT_FALSE(crypto::crlib_initialised());
    crypto::CryptoHandle* h = nullptr;
    EXPECT_EQ(crypto::crlib_create_handle(&h, "aes"), crypto::CRLIB_NOT_INITIALISED);
    b.reset();  // its handles went with the library: nothing is freed twice

    a = std::make_unique<Node>("198.51.100.10", kMacA, 1, true);
    ASSERT_TRUE(crypto::crlib_initialised());
    b = std::make_unique<Node>("203.0.113.1", kMacB, 1, true);
    addPolicies();
    const Frame request = Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(33000, 53, 300));
    const Frame wire = clientSends(request);
    EXPECT_EQ(b->both(wire, true), OK);
    auto lan = b->stack.take();
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(Bytes(lan[0].begin() + 42, lan[0].end()), Bytes(request.begin() + 42, request.end()));
    const Frame reply = Packet(ip("192.168.50.7"), ip("10.252.0.1"), 17, Udp(53, 33000, 100));
    EXPECT_EQ(b->both(reply, true), OK);
    auto back = b->wireEnd.take();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(a->both(back[0], true), OK);
    auto delivered = a->stack.take();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(Bytes(delivered[0].begin() + 42, delivered[0].end()), Bytes(reply.begin() + 42, reply.end()));
}

TEST_F(TunnelPair, TheInnerPacketGetsItsOwnLineInTheWorkerLog) {
    const Frame wire = clientSends(Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(33000, 53, 300)));
    // The test switches the log on itself: the engine's log thread, reading
    // the switch file before it was written, could switch it off again.
    b->engine->log().stopThread();
    test::writeFile(b->dir.path() / ServiceLog::kSwitchFile, "YES");
    b->engine->log().poll();
    b->engine->log().setPacketFlag(0, true);
    EXPECT_EQ(b->both(wire, true), OK);
    b->engine->log().write(1, "\n");
    const std::string log = test::readFile(b->engine->log().fileOf(1));
    // The inner packet as it left the client, after the tunnel packet's own line.
    EXPECT_NE(log.find("328  17  10.0.0.5        192.168.50.7      F 0    33000 53    "), std::string::npos)
        << log;
}

TEST(PacketLine, IcmpTypeAndCodeComeFromTheFrame) {
    struct Row {
        const char* what;
        Bytes l4;
        uint16_t fragment;
        uint8_t type, code;
    } rows[] = {
        {"echo request", Bytes{8, 0, 0, 0, 0, 1, 0, 1}, 0, 8, 0},
        {"fragmentation needed", Bytes{3, 4, 0, 0, 0, 0, 5, 0xDC}, 0, 3, 4},
        {"a later fragment has no ICMP header", Bytes(200, 3), 0x0020, 0, 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        PacketRef p = ToBuffer(Packet(ip("10.0.0.5"), ip("10.0.0.9"), 1, r.l4, r.fragment), {1, 1},
                               platform::kFromNetwork);
        PacketDescriptor d;
        ASSERT_TRUE(CheckAndFill(d, *p));
        const PacketLineView v = PacketLineOf(d, p.get());
        EXPECT_EQ(v.icmpType, r.type);
        EXPECT_EQ(v.icmpCode, r.code);
        EXPECT_EQ(v.totalLength, 20 + r.l4.size());
    }
}

TEST_F(TunnelPair, ASecondClientBehindTheSameNatGetsItsOwnAddressAndPort) {
    const Frame request = Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(33000, 53, 64));
    const Frame first = clientSends(request);
    Frame second = clientSends(request);
    // The NAT in front of the second client: same outer address, port 61000.
    second[34] = 61000 >> 8;
    second[35] = 61000 & 0xFF;
    ASSERT_EQ(b->both(first, true), OK);
    ASSERT_EQ(b->both(second, true), OK);
    auto lan = b->stack.take();
    ASSERT_EQ(lan.size(), 2u);
    EXPECT_EQ(raw32(lan[0].data() + 26), ip("10.252.0.1"));
    EXPECT_EQ(raw32(lan[1].data() + 26), ip("10.252.0.2"));
    EXPECT_EQ(b->stages->nat().realCount(), 2u);
    // Replies go to the outer port each client was seen at.
    for (auto [vip, port] : {std::pair{"10.252.0.1", kPort}, std::pair{"10.252.0.2", uint16_t(61000)}}) {
        SCOPED_TRACE(vip);
        EXPECT_EQ(b->both(Packet(ip("192.168.50.7"), ip(vip), 17, Udp(53, 33000, 20)), true), OK);
        auto back = b->wireEnd.take();
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(raw32(back[0].data() + 30), a->local);
        EXPECT_EQ(be16(back[0].data() + 36), port);
    }
}

TEST_F(TunnelPair, GeneralInboundPoliciesAreNotReplayChecked) {
    // The same frame twice to a GI tunnel policy.
    Node c("198.51.100.77", kMacA);
    auto out = Tunnel(kKindGO, 0x3003, "10.0.0.0", "255.0.0.0", "192.168.50.0", "255.255.255.0");
    out->sa.outerDestination = b->local;
    c.add(std::move(out));
    c.route("203.0.113.1");
    c.add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
    b->add(Tunnel(kKindGI, 0x3003, "10.0.0.0", "255.0.0.0", "0.0.0.0", "0.0.0.0"));
    ASSERT_EQ(c.both(Packet(ip("10.0.0.6"), ip("192.168.50.7"), 17, Udp(1, 2, 30)), false), OK);
    auto wire = c.wireEnd.take();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(b->both(wire[0], true), OK);
    EXPECT_EQ(b->both(wire[0], true), OK);
    EXPECT_EQ(b->stack.take().size(), 2u);
}

TEST_F(TunnelPair, PatServerAddressesReachTheLocalStack) {
    b->stages->reset(MakeVirtualIpPool(ip("10.252.0.0"), ip("255.252.0.0")), {ip("192.168.50.100")});
    const Frame wire = clientSends(Packet(ip("10.0.0.5"), ip("192.168.50.100"), 6, Tcp(40000, 792, 0x02)));
    PacketDescriptor d;
    PacketRef p;
    ASSERT_EQ(b->in(wire, true, d, p), OK);
    EXPECT_EQ(d.destination, b->local);
    EXPECT_EQ(d.patAddress, ip("192.168.50.100"));
    EXPECT_EQ(d.tunnelSource, a->local);
    EXPECT_EQ(raw32(p->block->frame + 30), b->local);
    EXPECT_TRUE(ChecksumsValid(p->block->frame));
}

TEST_F(TunnelPair, InnerPacketsOutsideTheTunnelPolicyAreRefused) {
    // The client's SA also carries 172.16/12 traffic the gateway's policy does not admit.
    auto wide = Tunnel(kKindGO, kClientToGateway, "172.16.0.0", "255.240.0.0", "192.168.50.0", "255.255.255.0");
    wide->sa.outerDestination = b->local;
    a->add(std::move(wide), true);
    const Frame wire = clientSends(Packet(ip("172.16.0.9"), ip("192.168.50.7"), 17, Udp(1, 2, 30)));
    EXPECT_EQ(b->both(wire, true), DECAPSULATED_MATCH_FAIL);
    EXPECT_TRUE(b->stack.take().empty());
}

TEST_F(TunnelPair, RouteMtuDecidesBetweenOnePieceAndAnIcmpWithTwo) {
    const Frame big = Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(33000, 53, 1400 - 28));
    // Stored MTU 1,604: MTU 1,500, the packet passes whole.
    EXPECT_EQ(a->both(big, false), OK);
    EXPECT_EQ(a->wireEnd.take().size(), 1u);
    EXPECT_TRUE(a->stack.take().empty());
    // Stored MTU 1,400: MTU 1,296, an ICMP message to the sender and two pieces.
    ASSERT_TRUE(a->engine->routes().setMtu(b->local, 1400));
    EXPECT_EQ(a->both(big, false), OK);
    auto pieces = a->wireEnd.take();
    EXPECT_EQ(pieces.size(), 2u);
    auto icmp = a->stack.take();
    ASSERT_EQ(icmp.size(), 1u);
    PacketRef m = ToBuffer(icmp[0], a->adapter, platform::kFromNetwork);
    EXPECT_EQ(GetIcmpTypeCode(*m), 0x0304);
    EXPECT_EQ(GetIcmpNextHopMtu(*m), 1296);
    EXPECT_EQ(raw32(icmp[0].data() + 30), ip("10.0.0.5"));
    EXPECT_EQ(GetIcmpQuotedDestination(*m), ip("192.168.50.7"));
    // Both pieces open on the gateway and go on to the LAN.
    for (auto& piece : pieces) EXPECT_EQ(b->both(piece, true), OK);
    auto lan = b->stack.take();
    ASSERT_EQ(lan.size(), 2u);
    size_t carried = 0;
    for (auto& f : lan) carried += be16(f.data() + 16) - 20u;
    EXPECT_EQ(carried, 1380u);
}

TEST_F(TunnelPair, AnIcmpForASenderOnTheNetworkLeavesOnItsWire) {
    // The client's tunnel has a NavInfo on the gateway; the LAN host's large reply meets MTU 1,296.
    EXPECT_EQ(b->both(clientSends(Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(33000, 53, 40))), true), OK);
    b->stack.take();
    ASSERT_TRUE(b->engine->routes().setMtu(a->local, 1400));
    Frame big = Packet(ip("192.168.50.7"), ip("10.252.0.1"), 17, Udp(53, 33000, 1400 - 28));
    // The LAN host's own MAC: the route to the client points at another next hop.
    const uint8_t lanHost[6] = {0x02, 0, 0, 0, 0x50, 0x07};
    std::memcpy(big.data() + 6, lanHost, 6);
    EXPECT_EQ(b->both(big, true), OK);
    EXPECT_TRUE(b->stack.take().empty()) << "the stack would drop a frame from its own address";
    auto out = b->wireEnd.take();
    ASSERT_EQ(out.size(), 3u);  // the message and the two pieces
    PacketRef m = ToBuffer(out[0], b->adapter, platform::kFromStack);
    ASSERT_EQ(GetIcmpTypeCode(*m), 0x0304);
    EXPECT_EQ(GetIcmpNextHopMtu(*m), 1296);
    EXPECT_EQ(raw32(out[0].data() + 30), ip("192.168.50.7"));
    EXPECT_EQ(GetIcmpQuotedDestination(*m), ip("10.252.0.1")) << "quoted as the LAN host sent it";
    EXPECT_TRUE(std::equal(out[0].begin(), out[0].begin() + 6, lanHost)) << "to the LAN host's MAC";
    EXPECT_TRUE(std::equal(out[0].begin() + 6, out[0].begin() + 12, big.begin())) << "from the gateway's MAC";
    EXPECT_TRUE(ChecksumsValid(out[0].data()));
}

TEST_F(TunnelPair, SynLeavesWithTheConfiguredMss) {
    a->reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kTcpMssValue, 1300);
    // The engine reads the setting on its next tick.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (a->engine->tcpMss() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ntohs(a->engine->tcpMss()), 1300);
    const Frame wire = clientSends(Packet(ip("10.0.0.5"), ip("192.168.50.7"), 6, Tcp(40000, 443, 0x02, {2, 4, 0x05, 0xB4})));
    ASSERT_EQ(b->both(wire, true), OK);
    auto lan = b->stack.take();
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(be16(lan[0].data() + 34 + 22), 1300);
    EXPECT_TRUE(ChecksumsValid(lan[0].data()));
}

// A packet that meets a missing route waits for the probe (a few per peer),
// and goes back to the queue, in order, when the probe's fragment creates the
// route; a probe that cannot be sent drops what waited.
TEST_F(TunnelPair, MissingRoutesParkPacketsUntilTheProbeCreatesTheRoute) {
    b->engine->routes().clear();
    std::vector<Frame> replies;
    for (int i = 0; i < 12; ++i) {
        replies.push_back(Packet(ip("192.168.50.7"), ip("10.0.0.5"), 17, Udp(53, static_cast<uint16_t>(33000 + i), 20)));
        EXPECT_EQ(b->both(replies.back(), true), GIPS_ROUTE_REQUEST);
    }
    EXPECT_EQ(b->routeRequests.size(), 12u);
    EXPECT_TRUE(b->requeued.empty()) << "nothing spins through the queue before the route exists";
    ASSERT_EQ(b->stages->routeWaits().count(), RouteWaitList::kPerPeer);

    // The probe's first fragment leaves the gateway's stack towards the client.
    Bytes probe = Udp(kPort, kPort, 0);
    for (size_t i = 0; i < 183; ++i) probe.insert(probe.end(), kProbeMarker.begin(), kProbeMarker.end());
    PacketDescriptor d;
    PacketRef p;
    EXPECT_EQ(b->in(Packet(b->local, a->local, 17, probe, 0x2000), false, d, p), GIPS_ROUTE_UPDATE);
    EXPECT_TRUE(b->engine->routes().find(a->local));
    EXPECT_EQ(b->stages->routeWaits().count(), 0u);
    ASSERT_EQ(b->requeued.size(), RouteWaitList::kPerPeer);
    for (size_t i = 0; i < b->requeued.size(); ++i) {
        // The first packets, in their order; the source port tells them apart.
        EXPECT_EQ(be16(b->requeued[i]->block->frame + 34), 53);
        EXPECT_EQ(be16(b->requeued[i]->block->frame + 36), 33000 + i);
    }
    // Re-dispatched, the first one now leaves by the new route.
    PacketRef again = std::move(b->requeued.front());
    PacketDescriptor d2;
    ASSERT_TRUE(CheckAndFill(d2, *again));
    {
        std::lock_guard g(b->engine->processorLock(0));
        CacheResult cache;
        ASSERT_EQ(b->stages->inbound(again, 0, d2, cache), OK);
        EXPECT_NE(b->stages->outbound(d2, 0, again, cache), GIPS_ROUTE_REQUEST);
    }

    // A probe that cannot be sent: the packets that waited are dropped.
    b->engine->routes().clear();
    b->engine->routes().init();
    b->requeued.clear();
    EXPECT_EQ(b->both(replies[0], true), GIPS_ROUTE_REQUEST);
    EXPECT_EQ(b->stages->routeWaits().count(), 1u);
    b->stages->setRouteRequest([](uint32_t) { return false; });
    EXPECT_EQ(b->both(replies[1], true), GIPS_ROUTE_REQUEST_FAIL);
    EXPECT_EQ(b->stages->routeWaits().count(), 0u);
    EXPECT_TRUE(b->requeued.empty());
}

// An engine with its capture on the in-memory kit, as the service runs it:
// readers, queue, workers and both stages, with its wire side on one end of
// a wire another such engine holds the other end of.
struct CapturedNode {
    CapturedNode(const std::shared_ptr<platform::memkit::MemoryNetwork>& net, platform::memkit::MemoryWire& wire,
                 int end, const char* address, const uint8_t mac[6], int workers, const char* inner = nullptr)
        : local(ip(address)), kit(net, 104u) {
        reg.setDword(platform::RegistryRoot::LocalMachine, kServiceKey, kCpuNoValue, static_cast<uint32_t>(workers));
        adapter = kit.addAdapter("eth0", mac);
        kit.connectStack(adapter, &stack);
        kit.connectWire(adapter, wire, end);
        CaptureOptions options;
        options.watchAddresses = false;
        options.holdPort = false;
        options.orderStall = std::chrono::microseconds(0);  // strict order, however loaded the machine
        // The stack's own addresses: what it sends from them meets the stages.
        std::vector<uint32_t> addresses{local};
        if (inner) addresses.push_back(ip(inner));
        options.localAddresses = [addresses] { return addresses; };
        capture = std::make_unique<Capture>(kit, options);
        EngineParts parts;
        capture->attach(parts);
        auto hook = parts.startCapture;
        parts.startCapture = [this, hook](Engine& e) {
            if (stages) stages->onStart(PatServers(e.config()));
            if (hook) hook(e);
        };
        engine = std::make_unique<Engine>(reg, dir.path(), std::move(parts), Fast());
        engine->setClientPort(kPort);
        stages = std::make_unique<PacketStages>(*engine, kit);
        stages->setRequeue([this](PacketRef p) { capture->enqueue(std::move(p)); });
        capture->setStages(stages->inboundStage(), stages->outboundStage(), stages->earlyStep());
        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(engine->waitRunning(5s)) << engine->failure();
    }
    ~CapturedNode() {
        engine->stop(5s);
        stages.reset();
        engine.reset();
        capture.reset();
    }

    EnginePolicy& add(std::unique_ptr<EnginePolicy> p) { return AddPolicy(engine->spad(), std::move(p)); }
    void route(const char* peer) {
        PacketRef probe = ToBuffer(Packet(local, ip(peer), 17, Udp(kPort, kPort, 1500 - 28)), adapter,
                                   platform::kFromStack);
        engine->routes().add(*probe);
    }
    // Packets lost anywhere on this engine's packet path.
    uint64_t lost() const {
        const auto c = kit.counters();
        return c.queueDropped + c.oversizeDropped + capture->queueRefused() + capture->sendsRefused();
    }

    uint32_t local;
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    platform::memkit::MemoryPacketFilter kit;
    platform::AdapterHandle adapter;
    Recorder stack;
    std::unique_ptr<Capture> capture;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<PacketStages> stages;
};

// A burst of small packets, several times what one wake-up of a worker
// serves, crosses a client engine and a gateway engine (two workers each)
// through their queues, workers, send batches and the wire: every packet
// reaches the gateway's stack, in the order it was sent, and neither engine
// counts a loss.
TEST_F(StagesTest, ABurstOfSmallPacketsCrossesTwoEnginesWithNoneLost) {
    auto net = std::make_shared<platform::memkit::MemoryNetwork>(platform::memkit::Dispatch::Synchronous);
    platform::memkit::MemoryWire wire{*net, platform::memkit::WireFaults{}};
    CapturedNode a(net, wire, 0, "198.51.100.10", kMacA, 2, "10.0.0.5");
    CapturedNode b(net, wire, 1, "203.0.113.1", kMacB, 2);
    a.add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
    auto out = Tunnel(kKindGO, 0x1001, "10.0.0.0", "255.0.0.0", "192.168.50.0", "255.255.255.0");
    out->sa.outerDestination = b.local;
    a.add(std::move(out));
    a.route("203.0.113.1");
    b.add(Tunnel(kKindSI, 0x1001, "10.0.0.0", "255.0.0.0", "0.0.0.0", "0.0.0.0"));
    b.add(Policy(kKindGO, kActionForward, "0.0.0.0", "0.0.0.0", "192.168.50.0", "255.255.255.0"));

    const size_t kBurst = 4 * CaptureOptions{}.workerBatch;
    ASSERT_LT(kBurst, platform::memkit::MemoryPacketFilter::kQueueLimit) << "the kit's own queue holds the burst";
    for (uint32_t i = 0; i < kBurst; ++i) {
        // A 64-byte datagram numbered in its first four bytes.
        Bytes udp = Udp(40000, 5001, 64);
        std::memcpy(udp.data() + 8, &i, 4);
        ASSERT_TRUE(a.kit.stackSend(a.adapter, Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, udp)));
    }
    const auto end = std::chrono::steady_clock::now() + 60s;
    auto arrived = [&] {
        std::lock_guard g(b.stack.mutex);
        return b.stack.frames.size();
    };
    while (arrived() < kBurst && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    const auto frames = b.stack.take();
    ASSERT_EQ(frames.size(), kBurst) << "lost on the client " << a.lost() << ", on the gateway " << b.lost();
    for (uint32_t i = 0; i < kBurst; ++i) {
        ASSERT_EQ(frames[i].size(), 14u + 20 + 8 + 64);
        uint32_t n;
        std::memcpy(&n, frames[i].data() + 14 + 20 + 8, 4);
        ASSERT_EQ(n, i) << "in the order sent";
    }
    EXPECT_EQ(a.lost(), 0u);
    EXPECT_EQ(b.lost(), 0u);
}

// Four workers encrypt the packets of one association at once: they leave
// on the wire in the order of their sequence numbers.
TEST_F(StagesTest, OneAssociationLeavesInSequenceOrderFromParallelWorkers) {
    constexpr int kWorkers = 4, kPerWorker = 400;
    Node n("198.51.100.10", kMacA, kWorkers);
    n.add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
    auto out = Tunnel(kKindGO, 0x1001, "10.0.0.0", "255.0.0.0", "192.168.50.0", "255.255.255.0");
    out->sa.outerDestination = ip("203.0.113.1");
    EnginePolicy& policy = n.add(std::move(out));
    n.route("203.0.113.1");
    std::vector<std::thread> workers;
    std::atomic<int> sent{0};
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kPerWorker; ++i) {
                // Packets of varying size, so encryption takes varying time.
                const Frame f = Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17,
                                       Udp(static_cast<uint16_t>(40000 + w), 53, static_cast<size_t>(20 + (i * 97) % 1200)));
                PacketRef p = ToBuffer(f, n.adapter, platform::kFromStack);
                PacketDescriptor d;
                ASSERT_TRUE(CheckAndFill(d, *p));
                std::lock_guard g(n.engine->processorLock(w));
                CacheResult cache;
                int r = n.stages->inbound(p, w, d, cache);
                if (r == OK) r = n.stages->outbound(d, w, p, cache);
                if (r == OK) sent.fetch_add(1);
            }
        });
    for (auto& t : workers) t.join();
    ASSERT_EQ(sent.load(), kWorkers * kPerWorker);
    const auto wire = n.wireEnd.take();
    ASSERT_EQ(wire.size(), static_cast<size_t>(kWorkers * kPerWorker));
    uint32_t previous = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        ASSERT_GE(wire[i].size(), 14u + 20 + 8 + 12);
        const uint32_t sequence = platform::loadLe32(wire[i].data() + 14 + 20 + 8 + 8);
        ASSERT_EQ(sequence, previous + 1) << "frame " << i;
        previous = sequence;
    }
    EXPECT_EQ(policy.sa.sequence, previous);
}

// How workers serve a queue: one packet at a time, or in runs (ServeRun:
// the replay claims of a run's tunnel packets made before its dispatch,
// encryption put off to the run's end). Each worker serves until the queue
// is empty and counts the packets both stages took.
enum class Serve { Single, Runs };

void ServeQueue(Node& n, PacketQueue& queue, std::span<OrderLane> lanes, int worker, Serve how,
                std::atomic<int>& passed) {
    auto dispatch = [&](PacketRef p) {
        PacketDescriptor d;
        ASSERT_TRUE(CheckAndFill(d, *p));
        CacheResult cache;
        int r = n.stages->inbound(p, worker, d, cache);
        if (r == OK) r = n.stages->outbound(d, worker, p, cache);
        if (r == OK) passed.fetch_add(1);
    };
    const PacketPath::EarlyStep early = n.stages->earlyStep();
    for (;;) {
        std::lock_guard g(n.engine->processorLock(worker));
        if (how == Serve::Runs) {
            if (ServeRun(queue, lanes, 8, early, dispatch) == 0) return;
            continue;
        }
        uint32_t ticket = 0;
        OrderLane* lane = nullptr;
        PacketRef p = queue.popInOrder(lanes, lane, ticket);
        if (!p) return;
        TurnScope turn(lane->turnstile, ticket);
        dispatch(std::move(p));
    }
}

// `workers` threads serve the queue until it is empty; the packets both
// stages took.
int ServeInParallel(Node& n, PacketQueue& queue, std::span<OrderLane> lanes, int workers, Serve how) {
    std::vector<std::thread> threads;
    std::atomic<int> passed{0};
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] { ServeQueue(n, queue, lanes, w, how, passed); });
    for (auto& t : threads) t.join();
    return passed.load();
}

// Lanes for a node's queue, strict (no wait ends, however loaded the machine).
void MakeStrict(std::array<OrderLane, 4>& lanes, Node& n) {
    for (OrderLane& lane : lanes) {
        lane.arrivals = std::make_shared<ArrivalOrder>(n.kit);
        lane.turnstile.setStall(std::chrono::microseconds(0));
    }
}

// Four workers take one association's packets off the queue and encrypt
// them at once: the sequence numbers follow the queue's order, so on the
// wire the packets keep both their number order and the order they came in
// (each packet's size tells which one it is).
TEST_F(StagesTest, OneAssociationIsNumberedInTheQueuesOrderByParallelWorkers) {
    for (Serve how : {Serve::Single, Serve::Runs}) {
        SCOPED_TRACE(how == Serve::Runs ? "runs" : "single");
        constexpr int kWorkers = 4, kPackets = 2400;
        Node n("198.51.100.10", kMacA, kWorkers);
        n.add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
        auto out = Tunnel(kKindGO, 0x1001, "10.0.0.0", "255.0.0.0", "192.168.50.0", "255.255.255.0");
        out->sa.outerDestination = ip("203.0.113.1");
        n.add(std::move(out));
        n.route("203.0.113.1");
        // Sizes a cipher block apart, so neighbours never share a wire size.
        auto payloadSize = [](int i) { return static_cast<size_t>(20 + 16 * (i % 61)); };
        PacketQueue queue;
        for (int i = 0; i < kPackets; ++i)
            queue.push(ToBuffer(Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(40000, 53, payloadSize(i))),
                                n.adapter, platform::kFromStack));
        std::array<OrderLane, 4> lanes;
        MakeStrict(lanes, n);
        ASSERT_EQ(ServeInParallel(n, queue, lanes, kWorkers, how), kPackets);
        // All of them came from the stack on one adapter: one lane.
        EXPECT_EQ(lanes[2 * std::min<size_t>(n.adapter.index, 1) + 1].turnstile.turn(), uint32_t(kPackets));
        const auto wire = n.wireEnd.take();
        ASSERT_EQ(wire.size(), static_cast<size_t>(kPackets));
        std::vector<size_t> wireSizeOf(61);
        for (size_t i = 0; i < 61; ++i) wireSizeOf[i] = wire[i].size();
        for (size_t i = 0; i < wire.size(); ++i) {
            ASSERT_EQ(platform::loadLe32(wire[i].data() + 14 + 20 + 8 + 8), uint32_t(i + 1)) << "frame " << i;
            ASSERT_EQ(wire[i].size(), wireSizeOf[i % 61]) << "frame " << i << " left out of its queue order";
            if (i > 0 && i % 61 != 0) {
                ASSERT_NE(wire[i].size(), wire[i - 1].size());
            }
        }
    }
}

// Whole packets mixed with packets that leave in two pieces (both pieces
// numbered in the packet's turn), served by parallel workers one at a time
// and in runs (encrypted at the run's end): the wire carries what taking
// each packet through the path alone puts there, number for number, and no
// wait stalls on the worker's own run.
TEST_F(StagesTest, PiecesAndWholePacketsOfARunAreNumberedInTheQueuesOrder) {
    constexpr int kPackets = 480;
    auto frame = [](int i) {
        // Every third packet is too big for the route; the others differ in
        // size, so the wire shows which packet each frame is.
        const size_t payload = i % 3 == 1 ? 1000 : static_cast<size_t>(20 + 16 * (i % 10));
        return Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(40000, 53, payload));
    };
    auto setUp = [](Node& n) {
        n.add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
        auto out = Tunnel(kKindGO, 0x1001, "10.0.0.0", "255.0.0.0", "192.168.50.0", "255.255.255.0");
        out->sa.outerDestination = ip("203.0.113.1");
        n.add(std::move(out));
        n.route("203.0.113.1", 800);
    };
    // What one packet at a time puts on the wire.
    Node alone("198.51.100.10", kMacA);
    setUp(alone);
    for (int i = 0; i < kPackets; ++i) ASSERT_EQ(alone.both(frame(i), false), OK);
    const auto expected = alone.wireEnd.take();
    ASSERT_EQ(expected.size(), static_cast<size_t>(kPackets + kPackets / 3));

    for (const auto& [how, workers] : {std::pair{Serve::Runs, 1}, {Serve::Runs, 4}, {Serve::Single, 4}}) {
        SCOPED_TRACE(::testing::Message() << workers << (how == Serve::Runs ? " workers, runs" : " workers, single"));
        Node n("198.51.100.10", kMacA, workers);
        setUp(n);
        PacketQueue queue;
        for (int i = 0; i < kPackets; ++i) queue.push(ToBuffer(frame(i), n.adapter, platform::kFromStack));
        std::array<OrderLane, 4> lanes;
        MakeStrict(lanes, n);
        // A wait on the worker's own run would never end: give up after a
        // second instead, which shows as packets out of their order.
        for (OrderLane& lane : lanes) lane.turnstile.setStall(std::chrono::seconds(1));
        EXPECT_EQ(ServeInParallel(n, queue, lanes, workers, how), kPackets);
        const auto wire = n.wireEnd.take();
        ASSERT_EQ(wire.size(), expected.size());
        for (size_t i = 0; i < wire.size(); ++i) {
            ASSERT_EQ(platform::loadLe32(wire[i].data() + 14 + 20 + 8 + 8), uint32_t(i + 1)) << "frame " << i;
            ASSERT_EQ(wire[i].size(), expected[i].size()) << "frame " << i << " left out of its queue order";
        }
    }
}

// The other end: four workers take a tunnel's packets off the gateway's queue
// in their wire order and decrypt them at once. None is refused by the replay
// window, and the LAN gets them in the order they came in.
TEST_F(StagesTest, OneAssociationsArrivalsPassTheWindowAndKeepTheirOrderFromParallelWorkers) {
    constexpr int kWorkers = 4, kPackets = 1200;
    Node client("198.51.100.10", kMacA);
    client.add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
    auto out = Tunnel(kKindGO, 0x1001, "10.0.0.0", "255.0.0.0", "192.168.50.0", "255.255.255.0");
    out->sa.outerDestination = ip("203.0.113.1");
    client.add(std::move(out));
    client.route("203.0.113.1");
    auto payloadSize = [](int i) { return static_cast<size_t>(20 + 16 * (i % 61)); };
    for (int i = 0; i < kPackets; ++i)
        ASSERT_EQ(client.both(Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(40000, 53, payloadSize(i))), false),
                  OK);
    const auto wire = client.wireEnd.take();
    ASSERT_EQ(wire.size(), static_cast<size_t>(kPackets));

    for (Serve how : {Serve::Single, Serve::Runs}) {
        SCOPED_TRACE(how == Serve::Runs ? "runs" : "single");
        Node gateway("203.0.113.1", kMacB, kWorkers);
        EnginePolicy& inbound =
            gateway.add(Tunnel(kKindSI, 0x1001, "10.0.0.0", "255.0.0.0", "0.0.0.0", "0.0.0.0"));
        gateway.add(Policy(kKindGO, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
        PacketQueue queue;
        for (const Frame& f : wire) queue.push(ToBuffer(f, gateway.adapter, platform::kFromNetwork));
        std::array<OrderLane, 4> lanes;
        MakeStrict(lanes, gateway);
        EXPECT_EQ(ServeInParallel(gateway, queue, lanes, kWorkers, how), kPackets);
        EXPECT_EQ(inbound.sa.sequence, uint32_t(kPackets)) << "the highest number accepted";
        // Decrypted, they go up to the gateway's stack.
        const auto lan = gateway.stack.take();
        ASSERT_EQ(lan.size(), static_cast<size_t>(kPackets));
        for (size_t i = 0; i < lan.size(); ++i)
            ASSERT_EQ(lan[i].size(), 14 + 28 + payloadSize(static_cast<int>(i))) << "frame " << i;
    }
}

// A worker's run claims a tunnel packet's number before the packet's
// dispatch; tunnelIn takes the claim over. A claim whose packet goes before
// tunnelIn is given up, so the packet's copy can still be taken.
TEST_F(TunnelPair, ARunsEarlyClaimIsTakenOverOrGivenUp) {
    const Frame wire = clientSends(Packet(ip("10.0.0.5"), ip("192.168.50.7"), 17, Udp(33000, 53, 100)));
    const Frame plain = Packet(ip("198.51.100.10"), ip("203.0.113.1"), 17, Udp(33000, 53, 100));
    Turnstile turnstile;
    auto claim = [&](const Frame& f, uint32_t direction) {
        PacketRef p = ToBuffer(f, b->adapter, direction);
        std::lock_guard g(b->engine->processorLock(0));
        const uint32_t ticket = turnstile.issue();
        const bool done = b->stages->claimEarly(*p, turnstile, ticket);
        turnstile.pass(ticket);  // as the packet path would, when it is not done
        return std::pair{done, std::move(p)};
    };
    // Not for the early step: the packet path takes its turn.
    EXPECT_FALSE(claim(plain, platform::kFromNetwork).first);
    EXPECT_FALSE(claim(wire, platform::kFromStack).first);
    {
        auto [done, p] = claim(wire, platform::kFromNetwork);
        ASSERT_TRUE(done);
        EXPECT_EQ(p->early.owner, inbound);
        EXPECT_EQ(p->early.number, 1u);
        // While claimed, the same number is refused.
        auto [again, copy] = claim(wire, platform::kFromNetwork);
        EXPECT_TRUE(again);
        EXPECT_EQ(copy->early.owner, nullptr);
    }  // both go without dispatch: the claim is given up
    auto [done, p] = claim(wire, platform::kFromNetwork);
    ASSERT_TRUE(done);
    ASSERT_EQ(p->early.owner, inbound);
    PacketDescriptor d;
    ASSERT_TRUE(CheckAndFill(d, *p));
    {
        std::lock_guard g(b->engine->processorLock(0));
        CacheResult cache;
        ASSERT_EQ(b->stages->inbound(p, 0, d, cache), OK);
        EXPECT_EQ(b->stages->outbound(d, 0, p, cache), OK);
    }
    EXPECT_EQ(b->stack.take().size(), 1u);
    EXPECT_EQ(inbound->sa.sequence, 1u);
    // Taken and recorded: a copy is refused from here on.
    EXPECT_EQ(b->both(wire, true), ANTIREPLY_FAIL);
}

TEST_F(TunnelPair, RejectAndMissingOutboundPolicies) {
    Node n("192.0.2.7", kMacA);
    n.add(Policy(kKindGI, kActionForward, "0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"));
    n.add(Policy(kKindGO, kActionReject, "0.0.0.0", "0.0.0.0", "192.168.9.0", "255.255.255.0"));
    EXPECT_EQ(n.both(Packet(n.local, ip("192.168.9.1"), 17, Udp(1, 2, 8)), false), OSPAD_SAYS_REJECT);
    EXPECT_EQ(n.both(Packet(n.local, ip("192.168.10.1"), 17, Udp(1, 2, 8)), false), NO_OSPAD_FOUND);
    EXPECT_TRUE(n.wireEnd.take().empty());
    EXPECT_EQ(n.engine->counters().outboundBytes.load(), 72u);
}

// --- The built-in port-792 policies between two engines -------------------------

constexpr char kBuiltinPhrase[] = "6B1F03D9A4C27E58F0B39D164A8C25E7";

void AddBuiltins(Node& n, BuiltinRole role) {
    Spad& spad = n.engine->spad();
    auto changes = spad.beginChanges();
    ASSERT_TRUE(AddBuiltinTunnelPolicies(spad, kBuiltinPhrase, role));
}

uint32_t TunnelSpi(const Frame& wire) {
    const uint8_t* s = wire.data() + 42 + 4;  // little-endian, after type, length and reserved byte
    return static_cast<uint32_t>(s[0] | s[1] << 8 | s[2] << 16 | s[3] << 24);
}

// A client-role engine opens a TCP connection to port 792 of a server-role
// engine: every segment both ways crosses the wire inside SPI 3 and reaches
// the other side's stack unchanged.
TEST_F(StagesTest, BuiltinPoliciesCarryAClientsTcpConnectionToAServersPort792) {
    Node client("198.51.100.10", kMacA), server("203.0.113.1", kMacB);
    AddBuiltins(client, BuiltinRole::Client);
    AddBuiltins(server, BuiltinRole::Server);
    client.route("203.0.113.1");
    server.route("198.51.100.10");
    struct Step {
        const char* what;
        bool fromClient;
        uint8_t flags;
        size_t payload;
    } steps[] = {
        {"SYN", true, 0x02, 0},
        {"SYN-ACK", false, 0x12, 0},
        {"ACK with a request", true, 0x18, 40},
        {"the answer", false, 0x18, 600},
        {"FIN", true, 0x11, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        Node& from = s.fromClient ? client : server;
        Node& to = s.fromClient ? server : client;
        const Frame inner = Packet(from.local, to.local, 6,
                                   s.fromClient ? Tcp(40000, 792, s.flags, {}, s.payload)
                                                : Tcp(792, 40000, s.flags, {}, s.payload));
        ASSERT_EQ(from.both(inner, false), OK);
        auto wire = from.wireEnd.take();
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire[0][14 + 9], 17) << "only UDP between the engine ports on the wire";
        EXPECT_EQ(be16(wire[0].data() + 34), kPort);
        EXPECT_EQ(be16(wire[0].data() + 36), kPort);
        EXPECT_EQ(raw32(wire[0].data() + 14 + 16), to.local);
        EXPECT_EQ(TunnelSpi(wire[0]), 3u);
        if (s.payload > 0) {
            EXPECT_EQ(std::search(wire[0].begin(), wire[0].end(), inner.begin() + 54, inner.end()), wire[0].end())
                << "the payload does not travel in the clear";
        }
        ASSERT_EQ(to.both(wire[0], true), OK);
        auto up = to.stack.take();
        ASSERT_EQ(up.size(), 1u);
        EXPECT_EQ(Bytes(up[0].begin() + 14 + 12, up[0].end()), Bytes(inner.begin() + 14 + 12, inner.end()));
        EXPECT_TRUE(ChecksumsValid(up[0].data()));
        EXPECT_TRUE(to.wireEnd.take().empty());
    }
}

// Two engines of the client role cannot: the peer's inbound SPI 3 policy
// takes only answers from port 792, so the client's SYN fails the inner
// match there and never reaches the peer's stack.
TEST_F(StagesTest, TwoClientRoleEnginesCannotHoldATcpConnectionOnPort792) {
    Node client("198.51.100.10", kMacA), peer("203.0.113.1", kMacB);
    AddBuiltins(client, BuiltinRole::Client);
    AddBuiltins(peer, BuiltinRole::Client);
    client.route("203.0.113.1");
    peer.route("198.51.100.10");
    ASSERT_EQ(client.both(Packet(client.local, peer.local, 6, Tcp(40000, 792, 0x02)), false), OK);
    auto wire = client.wireEnd.take();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(TunnelSpi(wire[0]), 3u);
    EXPECT_EQ(peer.both(wire[0], true), DECAPSULATED_MATCH_FAIL);
    EXPECT_TRUE(peer.stack.take().empty());
}

}  // namespace
}  // namespace corvan::service
