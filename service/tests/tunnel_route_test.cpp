// Route table, fragmentation, ICMP fragmentation-needed messages and route
// probes. Pieces and messages are checked by a small parser written here,
// checksums included; probes travel only over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "service/engine/engine.h"
#include "service/engine/tunnel/fragment.h"
#include "service/engine/tunnel/icmp.h"
#include "service/engine/tunnel/route_probe.h"
#include "service/engine/tunnel/route_table.h"
#include "service/engine/tunnel/route_wait.h"
#include "test_support.h"

namespace corvan::service {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The one's-complement sum of a region that holds its own checksum: 0xFFFF
// when the checksum is right.
uint16_t FoldedSum(const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? uint64_t{p[i]} << 8 : p[i];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

const uint8_t kDstMac[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
const uint8_t kSrcMac[6] = {0x02, 0x10, 0x20, 0x30, 0x40, 0x50};

// An Ethernet/IPv4 frame: `options` after the 20-byte header, then `data`.
PacketRef Ipv4Frame(uint32_t source, uint32_t destination, uint8_t protocol, const Bytes& data,
                    const Bytes& options = {}, uint16_t fragment = 0, uint32_t deviceFlags = platform::kFromStack) {
    PacketRef p = AllocatePacket({3, 7});
    p->block->deviceFlags = deviceFlags;
    p->block->flags = 0x5A5A;
    p->block->reserved[0] = 0x77;
    uint8_t* f = p->block->frame;
    std::memcpy(f, kDstMac, 6);
    std::memcpy(f + 6, kSrcMac, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    uint8_t* h = f + 14;
    const size_t ihl = 20 + options.size();
    const size_t total = ihl + data.size();
    h[0] = static_cast<uint8_t>(0x40 | ihl / 4);
    h[1] = 0x28;
    h[2] = static_cast<uint8_t>(total >> 8);
    h[3] = static_cast<uint8_t>(total);
    h[4] = 0x12;
    h[5] = 0x34;
    h[6] = static_cast<uint8_t>(fragment >> 8);
    h[7] = static_cast<uint8_t>(fragment);
    h[8] = 64;
    h[9] = protocol;
    std::memcpy(h + 12, &source, 4);
    std::memcpy(h + 16, &destination, 4);
    if (!options.empty()) std::memcpy(h + 20, options.data(), options.size());
    if (!data.empty()) std::memcpy(h + ihl, data.data(), data.size());
    const uint16_t c = static_cast<uint16_t>(~FoldedSum(h, ihl));
    h[10] = static_cast<uint8_t>(c >> 8);
    h[11] = static_cast<uint8_t>(c);
    p->block->length = static_cast<uint32_t>(14 + total);
    return p;
}

Bytes Sequence(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return b;
}

Bytes Concat2(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

Bytes FrameBytes(const PacketBuffer& p) { return Bytes(p.block->frame, p.block->frame + p.block->length); }

// --- Route table ---------------------------------------------------------------------

PacketRef Probe(const char* peer, size_t total, platform::AdapterHandle adapter, uint32_t flags) {
    PacketRef p = Ipv4Frame(ip("192.168.1.5"), ip(peer), 17, Bytes(total - 20, 0));
    p->adapter = adapter;
    p->block->flags = flags;
    return p;
}

TEST(RouteTable, ProbesMakeAndRefreshRoutesAndLookUpsDressThePacket) {
    std::vector<std::string> sl;
    RouteTable t([&](std::string_view line) { sl.emplace_back(line); });
    t.init();
    EXPECT_TRUE(t.add(*Probe("198.51.100.7", 1396, {4, 1}, 0x11)));
    auto e = t.find(ip("198.51.100.7"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->mtu, 1500u);
    EXPECT_EQ(e->adapter, (platform::AdapterHandle{4, 1}));
    EXPECT_EQ(e->ndisFlags, 0x11u);
    EXPECT_EQ(0, std::memcmp(e->frameHead.data(), kDstMac, 6));
    EXPECT_EQ(e->frameHead[14], 0x45);

    // A second add keeps the first route and says so; a fill replaces it.
    EXPECT_FALSE(t.add(*Probe("198.51.100.7", 1000, {5, 1}, 0x22)));
    EXPECT_EQ(sl, std::vector<std::string>{"duplicate found when adding in route table"});
    EXPECT_EQ(t.find(ip("198.51.100.7"))->mtu, 1500u);
    EXPECT_TRUE(t.fill(*Probe("198.51.100.7", 1000, {5, 1}, 0x22)));
    EXPECT_EQ(t.find(ip("198.51.100.7"))->mtu, 1104u);
    EXPECT_FALSE(t.fill(*Probe("198.51.100.8", 1000, {5, 1}, 0x22)));
    EXPECT_TRUE(t.setMtu(ip("198.51.100.7"), 1400));
    EXPECT_FALSE(t.setMtu(ip("198.51.100.9"), 1400));

    // The look-up gives the route's adapter, direction, flags and Ethernet
    // header; the packet's own IPv4 header (here with options) stays.
    PacketRef p = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 6, Sequence(100), Bytes{0x94, 0x04, 0, 0}, 0,
                            platform::kFromNetwork);
    std::memset(p->block->frame, 0xEE, 12);
    const Bytes ipBefore(p->block->frame + 14, p->block->frame + p->block->length);
    EXPECT_EQ(t.lookupMtu(*p, ip("198.51.100.7")), 1400);
    EXPECT_EQ(p->adapter, (platform::AdapterHandle{5, 1}));
    EXPECT_EQ(p->block->deviceFlags, platform::kFromStack);
    EXPECT_EQ(p->block->flags, 0x22u);
    EXPECT_EQ(0, std::memcmp(p->block->frame, kDstMac, 6));
    EXPECT_EQ(Bytes(p->block->frame + 14, p->block->frame + p->block->length), ipBefore);

    // No route: -1; broadcast peer: 1500; both leave the packet alone.
    for (const char* peer : {"203.0.113.1", "192.168.1.255"}) {
        PacketRef q = Ipv4Frame(ip("10.1.0.2"), ip(peer), 17, Sequence(50), {}, 0, platform::kFromNetwork);
        const Bytes before = FrameBytes(*q);
        EXPECT_EQ(t.lookupMtu(*q, ip(peer)), std::string(peer) == "192.168.1.255" ? 1500 : -1) << peer;
        EXPECT_EQ(FrameBytes(*q), before);
        EXPECT_EQ(q->adapter, (platform::AdapterHandle{3, 7}));
        EXPECT_EQ(q->block->deviceFlags, platform::kFromNetwork);
    }

    t.init();
    EXPECT_EQ(t.count(), 0u);
    EXPECT_FALSE(t.find(ip("198.51.100.7")));
}

TEST(RouteTable, TheOldestRouteGoesWhenTheTableIsFull) {
    RouteTable t;
    auto peer = [](uint32_t i) {
        const std::string text = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                 std::to_string(i & 255);
        return text;
    };
    PacketRef probe = Probe("10.0.0.0", 1396, {1, 1}, 0);
    for (uint32_t i = 1; i <= RouteTable::kMaxEntries; ++i) {
        const uint32_t a = ip(peer(i).c_str());
        std::memcpy(probe->block->frame + 14 + 16, &a, 4);
        ASSERT_TRUE(t.add(*probe));
    }
    EXPECT_EQ(t.count(), 10'000u);
    EXPECT_TRUE(t.find(ip(peer(1).c_str())));
    const uint32_t next = ip(peer(10'001).c_str());
    std::memcpy(probe->block->frame + 14 + 16, &next, 4);
    ASSERT_TRUE(t.add(*probe));
    EXPECT_EQ(t.count(), 10'000u);
    EXPECT_FALSE(t.find(ip(peer(1).c_str())));
    EXPECT_TRUE(t.find(ip(peer(2).c_str())));
    EXPECT_TRUE(t.find(next));
}

TEST(RouteTable, RequestCounterNeverGoesBelowZero) {
    RouteTable t;
    t.lowerRequestCount();
    EXPECT_EQ(t.requestCount(), 0);
    EXPECT_EQ(t.raiseRequestCount(), 1);
    EXPECT_EQ(t.raiseRequestCount(), 2);
    t.lowerRequestCount();
    EXPECT_EQ(t.requestCount(), 1);
    t.init();
    EXPECT_EQ(t.requestCount(), 0);
}

// --- Fragmentation ----------------------------------------------------------------------

struct Piece {
    size_t ihl, total, offset;
    bool more, dontFragment;
    Bytes options, data;
};

// Parses one piece, checking its header checksum.
Piece ParsePiece(const PacketBuffer& p) {
    const uint8_t* h = p.block->frame + 14;
    Piece r{};
    r.ihl = static_cast<size_t>(h[0] & 0x0F) * 4;
    r.total = Be16(h + 2);
    EXPECT_EQ(p.block->length, 14 + r.total);
    EXPECT_EQ(FoldedSum(h, r.ihl), 0xFFFF) << "header checksum";
    const uint16_t field = Be16(h + 6);
    r.offset = static_cast<size_t>(field & 0x1FFF) * 8;
    r.more = (field & 0x2000) != 0;
    r.dontFragment = (field & 0x4000) != 0;
    r.options.assign(h + 20, h + r.ihl);
    r.data.assign(h + r.ihl, h + r.total);
    return r;
}

TEST(FragmentPacket, PiecesReassembleToTheOriginal) {
    struct Case {
        const char* what;
        size_t data;  // payload after the header
        int mtu;
        Bytes options;
        uint16_t fragment;  // the original's flags and offset
        std::vector<size_t> totals;
        Bytes laterOptions;
    };
    const Bytes routerAlert = {0x94, 0x04, 0x00, 0x00};                         // copied
    const Bytes recordRoute = {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x01};              // not copied (+ no-op)
    const Case cases[] = {
        {"1,400 bytes at MTU 576", 1380, 576, {}, 0, {572, 572, 296}, {}},
        {"1,124 bytes at MTU 572", 1104, 572, {}, 0, {572, 572}, {}},
        {"don't-fragment is cleared", 1380, 576, {}, 0x4000, {572, 572, 296}, {}},
        {"a fragment keeps its offset and last more-fragments bit", 1104, 572, {}, 0x2000 | 100, {572, 572}, {}},
        {"copied option goes to every piece", 1000, 576, routerAlert, 0, {576, 472}, routerAlert},
        {"other options only in the first", 1000, 576, Concat2(recordRoute, routerAlert), 0, {576, 480}, routerAlert},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = Sequence(c.data);
        PacketRef p = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 17, data, c.options, c.fragment);
        // The pieces' blocks are not cleared: they come from recycled memory
        // full of other bytes, so a piece that leaves any of its kit header or
        // frame unwritten shows here.
        {
            std::vector<std::unique_ptr<platform::PacketBlock>> used;
            for (int i = 0; i < 64; ++i) {
                used.push_back(std::make_unique<platform::PacketBlock>());
                std::memset(static_cast<void*>(used.back().get()), 0xA5, sizeof(platform::PacketBlock));
            }
        }
        std::vector<PacketRef> out;
        ASSERT_EQ(FragmentPacket(c.mtu, out, p), static_cast<int>(c.totals.size()));
        EXPECT_FALSE(p);
        ASSERT_EQ(out.size(), c.totals.size());
        const size_t base = static_cast<size_t>(c.fragment & 0x1FFF) * 8;
        Bytes joined(c.data, 0);
        for (size_t i = 0; i < out.size(); ++i) {
            const Piece piece = ParsePiece(*out[i]);
            EXPECT_EQ(piece.total, c.totals[i]) << i;
            EXPECT_LE(piece.total, static_cast<size_t>(c.mtu));
            EXPECT_FALSE(piece.dontFragment);
            const bool last = i + 1 == out.size();
            EXPECT_EQ(piece.more, !last || (c.fragment & 0x2000)) << i;
            if (!last) {
                EXPECT_EQ(piece.data.size() % 8, 0u);
            }
            EXPECT_EQ(piece.options, i == 0 ? c.options : c.laterOptions) << i;
            ASSERT_GE(piece.offset, base);
            ASSERT_LE(piece.offset - base + piece.data.size(), c.data);
            std::memcpy(joined.data() + piece.offset - base, piece.data.data(), piece.data.size());
            // Kit header, adapter and Ethernet header come from the original.
            EXPECT_EQ(out[i]->adapter, (platform::AdapterHandle{3, 7}));
            EXPECT_EQ(out[i]->block->deviceFlags, platform::kFromStack);
            EXPECT_EQ(out[i]->block->flags, 0x5A5Au);
            EXPECT_EQ(out[i]->block->reserved[0], 0x77);
            EXPECT_EQ(Bytes(out[i]->block->reserved + 1, out[i]->block->reserved + 32), Bytes(31, 0));
            EXPECT_EQ(0, std::memcmp(out[i]->block->frame, kDstMac, 6));
            EXPECT_EQ(0, std::memcmp(out[i]->block->frame + 6, kSrcMac, 6));
            EXPECT_EQ(out[i]->block->frame[12], 0x08);
            EXPECT_EQ(out[i]->block->frame[13], 0x00);
            EXPECT_EQ(out[i]->block->frame[14 + 1], 0x28);
        }
        EXPECT_EQ(joined, data);
    }
}

TEST(FragmentPacket, SmallPacketsPassAndTinyMtusAreRefused) {
    PacketRef p = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 17, Sequence(556));
    const Bytes before = FrameBytes(*p);
    std::vector<PacketRef> out;
    EXPECT_EQ(FragmentPacket(199, out, p), -1);
    ASSERT_TRUE(p);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(FragmentPacket(576, out, p), 1);
    EXPECT_FALSE(p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(FrameBytes(*out[0]), before);

    // A header that does not parse is refused whatever the MTU.
    PacketRef bad = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 17, Sequence(556));
    bad->block->frame[14 + 2] = 0x09;  // total length beyond the frame
    EXPECT_EQ(FragmentPacket(576, out, bad), -1);
    PacketRef badOption = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 17, Sequence(556), Bytes{0x94, 0x09, 0, 0});
    EXPECT_EQ(FragmentPacket(300, out, badOption), -1);
    EXPECT_TRUE(badOption);
}

// --- ICMP ---------------------------------------------------------------------------------

TEST(Icmp, FragNeededMessageForTheLocalStack) {
    for (const Bytes& options : {Bytes{}, Bytes{0x94, 0x04, 0x00, 0x00}}) {
        SCOPED_TRACE(options.size());
        PacketRef quoted = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 17, Sequence(1200), options);
        PacketRef m = MakeIcmpFragNeeded(*quoted, ip("10.9.9.9"), 1296);
        const size_t quote = 28 + options.size();
        ASSERT_EQ(m->block->length, 14 + 20 + 8 + quote);
        EXPECT_EQ(m->block->length, options.empty() ? kIcmpFragNeededFrame : 74u);
        EXPECT_EQ(m->block->deviceFlags, platform::kFromNetwork);
        EXPECT_EQ(m->block->flags, 0x5A5Au);
        EXPECT_EQ(m->adapter, quoted->adapter);
        const uint8_t* f = m->block->frame;
        EXPECT_EQ(0, std::memcmp(f, kSrcMac, 6));
        EXPECT_EQ(0, std::memcmp(f + 6, kSrcMac, 6));
        EXPECT_EQ(Be16(f + 12), 0x0800);
        const uint8_t* h = f + 14;
        EXPECT_EQ(h[0], 0x45);
        EXPECT_EQ(h[1], 0x28);
        EXPECT_EQ(Be16(h + 2), 20 + 8 + quote);
        EXPECT_EQ(Be16(h + 4), 0);
        EXPECT_EQ(Be16(h + 6), 0);
        EXPECT_EQ(h[8], 128);
        EXPECT_EQ(h[9], 1);
        EXPECT_EQ(FoldedSum(h, 20), 0xFFFF);
        uint32_t s, d;
        std::memcpy(&s, h + 12, 4);
        std::memcpy(&d, h + 16, 4);
        EXPECT_EQ(s, ip("10.9.9.9"));
        EXPECT_EQ(d, ip("10.1.0.2"));
        const uint8_t* icmp = h + 20;
        EXPECT_EQ(icmp[0], 3);
        EXPECT_EQ(icmp[1], 4);
        EXPECT_EQ(Be16(icmp + 4), 0);
        EXPECT_EQ(Be16(icmp + 6), 1296);
        EXPECT_EQ(FoldedSum(icmp, 8 + quote), 0xFFFF);
        EXPECT_EQ(0, std::memcmp(icmp + 8, quoted->block->frame + 14, quote));

        EXPECT_EQ(GetIcmpQuotedDestination(*m), ip("10.2.0.9"));
        EXPECT_EQ(GetIcmpTypeCode(*m), 0x0304);
        EXPECT_EQ(GetIcmpNextHopMtu(*m), 1296);
    }
    PacketRef quoted = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 17, Sequence(100));
    PacketRef to = MakeIcmpFragNeeded(*quoted, ip("10.9.9.9"), ip("10.3.3.3"), 576);
    uint32_t d;
    std::memcpy(&d, to->block->frame + 14 + 16, 4);
    EXPECT_EQ(d, ip("10.3.3.3"));
}

TEST(Icmp, OtherFramesHaveNoQuotedDestination) {
    PacketRef udp = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 17, Sequence(100));
    EXPECT_FALSE(GetIcmpQuotedDestination(*udp));
    EXPECT_EQ(GetIcmpTypeCode(*udp), 0xFFFF);
    PacketRef echo = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 1, Bytes{8, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_FALSE(GetIcmpQuotedDestination(*echo));
    EXPECT_EQ(GetIcmpTypeCode(*echo), 0x0800);
    // A fragmentation-needed message cut before the quoted destination.
    Bytes body = {3, 4, 0, 0, 0, 0, 0x05, 0x10};
    Bytes quote = Sequence(19);
    body.insert(body.end(), quote.begin(), quote.end());
    PacketRef cut = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 1, body);
    EXPECT_FALSE(GetIcmpQuotedDestination(*cut));
    body.push_back(0);
    PacketRef whole = Ipv4Frame(ip("10.1.0.2"), ip("10.2.0.9"), 1, body);
    EXPECT_TRUE(GetIcmpQuotedDestination(*whole));
}

// --- Probes and MTU messages -----------------------------------------------------------------

Bytes ProbePayload() {
    Bytes b;
    for (size_t i = 0; i < kProbeRepeats; ++i) b.insert(b.end(), kProbeMarker.begin(), kProbeMarker.end());
    return b;
}

TEST(RouteProbe, OnlyTheEnginesOwnOutgoingProbeCounts) {
    const uint32_t local[] = {ip("192.168.1.5"), ip("10.9.0.1"), 0};
    Bytes first = {0x03, 0xE7, 0x03, 0xE7, 0x05, 0xE8, 0, 0};  // UDP header
    const Bytes pattern = ProbePayload();
    first.insert(first.end(), pattern.begin(), pattern.begin() + 1472 - 8);
    const Bytes later(pattern.begin(), pattern.begin() + 40);
    struct Case {
        const char* what;
        PacketRef frame;
        bool probe, fragment;
    };
    Case cases[] = {
        {"first fragment, sent", Ipv4Frame(local[1], ip("198.51.100.7"), 17, first, {}, 0x2000), true, false},
        {"later fragment, sent", Ipv4Frame(local[0], ip("198.51.100.7"), 17, later, {}, 185), false, true},
        {"first fragment from the network",
         Ipv4Frame(local[1], ip("198.51.100.7"), 17, first, {}, 0x2000, platform::kFromNetwork), false, false},
        {"later fragment from the network",
         Ipv4Frame(local[0], ip("198.51.100.7"), 17, later, {}, 185, platform::kFromNetwork), false, false},
        {"foreign source", Ipv4Frame(ip("192.168.1.6"), ip("198.51.100.7"), 17, first, {}, 0x2000), false, false},
        {"not UDP", Ipv4Frame(local[1], ip("198.51.100.7"), 6, first, {}, 0x2000), false, false},
        {"pattern cut short", Ipv4Frame(local[1], ip("198.51.100.7"), 17, Bytes(first.begin(), first.begin() + 12)),
         false, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsRouteProbe(*c.frame, local), c.probe);
        EXPECT_EQ(IsRouteProbeFragment(*c.frame, local), c.fragment);
    }
}

TEST(RouteProbe, SetMtuMessageLayout) {
    const auto m = BuildSetMtuMessage(ip("10.2.0.9"), 1296);
    EXPECT_EQ(m.size(), 16u);
    EXPECT_EQ(0, std::memcmp(m.data() + 8, "\x0a\x02\x00\x09", 4));
    EXPECT_EQ(m[12], 0x10);
    EXPECT_EQ(m[13], 0x05);
    auto r = ParseSetMtuMessage(m);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, ip("10.2.0.9"));
    EXPECT_EQ(r->mtu, 1296u);
    Bytes other(m.begin(), m.end());
    other[4] ^= 1;
    EXPECT_FALSE(ParseSetMtuMessage(other));
    EXPECT_FALSE(ParseSetMtuMessage(std::span<const uint8_t>(m.data(), 15)));
}

// A UDP socket on a loopback address of this test's own, with a receive time-out.
struct LoopbackSocket {
    int fd = -1;
    uint32_t address = 0;
    uint16_t port = 0;  // network order
    LoopbackSocket(uint16_t wantPort) {
        const unsigned pid = static_cast<unsigned>(::getpid());
        const std::string text = "127." + std::to_string((pid >> 8) & 255) + "." + std::to_string(pid & 255) + ".27";
        address = ip(text.c_str());
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        a.sin_port = htons(wantPort);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = a.sin_port;
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LoopbackSocket() {
        if (fd >= 0) ::close(fd);
    }
    Bytes receive(int flags = 0) {
        Bytes b(4096);
        const ssize_t n = ::recv(fd, b.data(), b.size(), flags);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
};

TEST(RouteProbe, RequestSendsOneProbePerIntervalOverLoopback) {
    LoopbackSocket peer(0);
    ASSERT_GE(peer.fd, 0);
    RouteRequester requester(std::chrono::hours(1));
    ASSERT_TRUE(requester.request(peer.address, peer.port));
    EXPECT_EQ(peer.receive(), ProbePayload());
    // Within the interval: reported as on its way, nothing more sent.
    EXPECT_TRUE(requester.request(peer.address, peer.port));
    EXPECT_EQ(requester.sent(), 1u);
    EXPECT_TRUE(peer.receive(MSG_DONTWAIT).empty());

    RouteRequester eager(std::chrono::milliseconds(0));
    ASSERT_TRUE(eager.request(peer.address, peer.port));
    ASSERT_TRUE(eager.request(peer.address, peer.port));
    EXPECT_EQ(peer.receive().size(), kProbeLength);
    EXPECT_EQ(peer.receive().size(), kProbeLength);
    EXPECT_EQ(eager.sent(), 2u);
}

TEST(RouteProbe, SetMtuMessageGoesToPort6147) {
    LoopbackSocket peer(kSetMtuPort);
    if (peer.fd < 0) GTEST_SKIP() << "port 6147 on the test's loopback address is taken";
    ASSERT_TRUE(SendSetMtuToPeer(peer.address, ip("10.2.0.9"), 1296));
    const Bytes got = peer.receive();
    const auto r = ParseSetMtuMessage(got);
    ASSERT_TRUE(r);
    EXPECT_EQ(got.size(), kSetMtuMessageSize);
    EXPECT_EQ(r->address, ip("10.2.0.9"));
    EXPECT_EQ(r->mtu, 1296u);
}

// The engine's routes live until its next start; its probes go to its own port.
TEST(EngineRoutes, RoutesLastUntilTheNextStartAndProbesUseTheEnginePort) {
    using namespace std::chrono_literals;
    test::TempFolder dir;
    platform::MemoryRegistry reg;
    LoopbackSocket peer(0);
    ASSERT_GE(peer.fd, 0);
    EngineParts parts;
    parts.loadConfiguration = [&](Engine&, common::EngineConfig& c) { c.setPort(ntohs(peer.port)); };
    EngineTimings t;
    t.logSettle = 0ms;
    t.readyPoll = 1ms;
    t.drainAfterUnhook = 5ms;
    t.pauseAfterClear = 5ms;
    t.tick = 20ms;
    t.logPoll = 50ms;
    Engine engine(reg, dir.path(), parts, t);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.waitRunning(10s));
    for (int w = 0; w < engine.cpuNo(); ++w) EXPECT_EQ(engine.workArea(w).status(), CpuWorkArea::kReady);

    ASSERT_TRUE(engine.routeRequest(peer.address));
    EXPECT_EQ(peer.receive().size(), kProbeLength);
    ASSERT_TRUE(engine.routes().add(*Probe("198.51.100.7", 1396, {4, 1}, 0)));
    ASSERT_TRUE(engine.routes().find(ip("198.51.100.7")));

    const uint64_t gen = engine.generation();
    engine.requestRestart();
    ASSERT_TRUE(engine.waitRunning(10s, gen));
    EXPECT_EQ(engine.routes().count(), 0u);
    EXPECT_TRUE(engine.stop(10s));
}


// --- Packets waiting for a route -------------------------------------------------------------

TEST(RouteWaits, BoundedPerPeerAndInAllOrderedAndTimed) {
    using Clock = RouteWaitList::Clock;
    RouteWaitList waits(std::chrono::milliseconds(1000));
    const Clock::time_point t0{};
    const uint32_t peer = ip("172.16.1.3"), other = ip("172.16.1.4");
    auto packet = [](uint8_t tag) {
        PacketRef p = AllocatePacket({1, 1});
        p->block->frame[0] = tag;
        return p;
    };
    for (uint8_t i = 0; i < RouteWaitList::kPerPeer + 2; ++i) {
        PacketRef p = packet(i);
        const bool taken = waits.park(peer, p, t0 + std::chrono::milliseconds(i));
        EXPECT_EQ(taken, i < RouteWaitList::kPerPeer) << int(i);
        EXPECT_EQ(p == nullptr, taken) << "a packet that does not fit stays the caller's";
    }
    PacketRef p = packet(100);
    ASSERT_TRUE(waits.park(other, p, t0 + std::chrono::milliseconds(500)));
    EXPECT_EQ(waits.count(), RouteWaitList::kPerPeer + 1);

    // Released oldest first; those whose second is up are gone.
    auto out = waits.release(peer, t0 + std::chrono::milliseconds(1001));
    ASSERT_EQ(out.size(), RouteWaitList::kPerPeer - 2);
    EXPECT_EQ(out[0]->block->frame[0], 2);
    EXPECT_EQ(out[1]->block->frame[0], 3);
    EXPECT_EQ(waits.dropped(), 2u);
    EXPECT_TRUE(waits.release(peer, t0 + std::chrono::milliseconds(1001)).empty());

    EXPECT_EQ(waits.expire(t0 + std::chrono::milliseconds(1499)), 0u);
    EXPECT_EQ(waits.expire(t0 + std::chrono::milliseconds(1500)), 1u);
    EXPECT_EQ(waits.count(), 0u);

    // The number of peers that may wait is bounded as well.
    for (uint32_t i = 0; i < RouteWaitList::kMaxPeers; ++i) {
        PacketRef q = packet(1);
        ASSERT_TRUE(waits.park(htonl(0x0A000000u + i), q, t0));
    }
    PacketRef q = packet(1);
    EXPECT_FALSE(waits.park(peer, q, t0));
    waits.clear();
    EXPECT_EQ(waits.count(), 0u);
    EXPECT_TRUE(waits.park(peer, q, t0));
}

}  // namespace
}  // namespace corvan::service
