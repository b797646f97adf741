// Cutting the stack's large TCP segments and UDP trains into frames and
// merging frames for the stack into large segments and trains. Expected
// frames are built here by hand, with checksums from a plain word-by-word
// sum, never by the code under test.
#include "platform/packet_filter/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace corvan::platform::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// The textbook sum: big-endian words one at a time.
uint16_t referenceSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kSyn = 0x02, kRst = 0x04, kUrg = 0x20, kCwr = 0x80;

struct Segment {
    uint32_t sequence = 1000;
    uint16_t id = 100;
    uint8_t flags = kAck;
    size_t payload = 1000;
    uint8_t fill = 0;  // payload byte i is fill + i
    uint16_t sourcePort = 40000;
    uint8_t ttl = 64;
    uint16_t window = 500;
    uint32_t ack = 77;
    Bytes ipOptions;
    Bytes tcpOptions = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 6};  // NOP NOP timestamps
    bool dontFragment = true;
    bool badChecksum = false;
    size_t padding = 0;  // Ethernet padding after the IPv4 packet
};

// An Ethernet frame with an IPv4 TCP segment, checksums by referenceSum.
Bytes frameOf(const Segment& s) {
    Bytes f = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    const size_t ihl = 20 + s.ipOptions.size();
    const size_t thl = 20 + s.tcpOptions.size();
    const size_t total = ihl + thl + s.payload;
    Bytes ip = {uint8_t(0x40 | ihl / 4), 0, uint8_t(total >> 8), uint8_t(total), uint8_t(s.id >> 8), uint8_t(s.id),
                uint8_t(s.dontFragment ? 0x40 : 0), 0, s.ttl, 6, 0, 0, 10, 1, 2, 3, 192, 168, 50, 7};
    ip.insert(ip.end(), s.ipOptions.begin(), s.ipOptions.end());
    const uint16_t ipSum = uint16_t(~referenceSum(ip.data(), ip.size()));
    ip[10] = uint8_t(ipSum >> 8), ip[11] = uint8_t(ipSum);
    Bytes tcp = {uint8_t(s.sourcePort >> 8), uint8_t(s.sourcePort), 0x14, 0x51,
                 uint8_t(s.sequence >> 24), uint8_t(s.sequence >> 16), uint8_t(s.sequence >> 8), uint8_t(s.sequence),
                 uint8_t(s.ack >> 24), uint8_t(s.ack >> 16), uint8_t(s.ack >> 8), uint8_t(s.ack),
                 uint8_t(thl / 4 << 4), s.flags, uint8_t(s.window >> 8), uint8_t(s.window), 0, 0, 0, 0};
    tcp.insert(tcp.end(), s.tcpOptions.begin(), s.tcpOptions.end());
    for (size_t i = 0; i < s.payload; ++i) tcp.push_back(uint8_t(s.fill + i));
    uint32_t pseudo = uint32_t(ip[12] << 8 | ip[13]) + uint32_t(ip[14] << 8 | ip[15]) +
                      uint32_t(ip[16] << 8 | ip[17]) + uint32_t(ip[18] << 8 | ip[19]) + 6 + uint32_t(tcp.size());
    uint16_t tcpSum = uint16_t(~referenceSum(tcp.data(), tcp.size(), pseudo));
    if (s.badChecksum) tcpSum ^= 0x0101;
    tcp[16] = uint8_t(tcpSum >> 8), tcp[17] = uint8_t(tcpSum);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), tcp.begin(), tcp.end());
    f.insert(f.end(), s.padding, 0);
    return f;
}

Bytes vnet(const VnetHeader& h) {
    Bytes b(sizeof h);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
}

std::vector<Bytes> split(Bytes data, SplitResult* result = nullptr) {
    std::vector<Bytes> out;
    const SplitResult r = splitOffloaded(
        data.data(), data.size(),
        [](void* c, const uint8_t* f, size_t n) { static_cast<std::vector<Bytes>*>(c)->emplace_back(f, f + n); },
        &out);
    if (result) *result = r;
    return out;
}

// The large segment the stack would hand over for these segments: the first
// one's headers with the whole payload, the checksum left open.
Bytes gsoFrameOf(Segment first, size_t payload, size_t mss) {
    first.payload = payload;
    Bytes f = frameOf(first);
    const size_t ihl = 20 + first.ipOptions.size();
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.gsoType = kGsoTcp4;
    h.headerLength = uint16_t(14 + ihl + 20 + first.tcpOptions.size());
    h.gsoSize = uint16_t(mss);
    h.checksumStart = uint16_t(14 + ihl);
    h.checksumOffset = 16;
    f[14 + ihl + 16] = 0x5a;  // whatever the checksum field holds is not trusted
    Bytes out = vnet(h);
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

struct Datagram {
    uint16_t id = 300;
    size_t payload = 64;
    uint8_t fill = 0;  // payload byte i is fill + i
    uint16_t sourcePort = 40000;
    uint16_t destinationPort = 5201;
    uint8_t ttl = 64;
    bool v6 = false;
    uint16_t fragment = 0x4000;  // DF
    bool noChecksum = false;
    bool badChecksum = false;
};

// An Ethernet frame with a UDP datagram over IPv4 or IPv6, checksums by
// referenceSum.
Bytes datagramOf(const Datagram& d) {
    Bytes f = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    const size_t udpLength = 8 + d.payload;
    Bytes ip;
    uint32_t pseudo = 17 + uint32_t(udpLength >> 16) + uint32_t(udpLength & 0xffff);
    if (d.v6) {
        f[12] = 0x86, f[13] = 0xdd;
        ip = {0x60, 0, 0, 0, uint8_t(udpLength >> 8), uint8_t(udpLength), 17, d.ttl};
        for (uint8_t end : {1, 7}) {
            const Bytes address = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, end};
            ip.insert(ip.end(), address.begin(), address.end());
        }
        for (size_t i = 8; i < 40; i += 2) pseudo += uint32_t(ip[i] << 8 | ip[i + 1]);
    } else {
        const size_t total = 20 + udpLength;
        ip = {0x45, 0, uint8_t(total >> 8), uint8_t(total), uint8_t(d.id >> 8), uint8_t(d.id),
              uint8_t(d.fragment >> 8), uint8_t(d.fragment), d.ttl, 17, 0, 0, 10, 1, 2, 3, 192, 168, 50, 7};
        const uint16_t ipSum = uint16_t(~referenceSum(ip.data(), ip.size()));
        ip[10] = uint8_t(ipSum >> 8), ip[11] = uint8_t(ipSum);
        pseudo += 0x0a01 + 0x0203 + 0xc0a8 + 0x3207;
    }
    Bytes udp = {uint8_t(d.sourcePort >> 8), uint8_t(d.sourcePort), uint8_t(d.destinationPort >> 8),
                 uint8_t(d.destinationPort), uint8_t(udpLength >> 8), uint8_t(udpLength), 0, 0};
    for (size_t i = 0; i < d.payload; ++i) udp.push_back(uint8_t(d.fill + i));
    uint16_t sum = uint16_t(~referenceSum(udp.data(), udp.size(), pseudo));
    if (sum == 0) sum = 0xffff;
    if (d.badChecksum) sum ^= 0x0101;
    if (d.noChecksum) sum = 0;
    udp[6] = uint8_t(sum >> 8), udp[7] = uint8_t(sum);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), udp.begin(), udp.end());
    return f;
}

// The train the stack would hand over: the first datagram's headers with the
// whole payload, lengths the train's, the checksum left open.
Bytes udpTrainOf(Datagram first, size_t payload, size_t mss) {
    first.payload = payload;
    Bytes f = datagramOf(first);
    const size_t ihl = first.v6 ? 40 : 20;
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.gsoType = kGsoUdpL4;
    h.headerLength = uint16_t(14 + ihl + 8);
    h.gsoSize = uint16_t(mss);
    h.checksumStart = uint16_t(14 + ihl);
    h.checksumOffset = 6;
    f[14 + ihl + 6] = 0x5a;  // not trusted
    Bytes out = vnet(h);
    out.insert(out.end(), f.begin(), f.end());
    return out;
}

TEST(OnesSum, MatchesTheWordByWordSumAtEveryLengthAndAlignment) {
    std::mt19937 random(7);
    Bytes data(300);
    for (auto& b : data) b = uint8_t(random());
    for (size_t start = 0; start < 9; ++start)
        for (size_t n = 0; start + n <= data.size(); n += 1 + n / 7)
            for (uint32_t initial : {0u, 0x1234u, 0x3fffeu})
                ASSERT_EQ(onesSum(data.data() + start, n, initial), referenceSum(data.data() + start, n, initial))
                    << start << " " << n << " " << initial;
    Bytes ones(1000, 0xff);
    EXPECT_EQ(onesSum(ones.data(), ones.size()), 0xffff);
}

TEST(SplitOffloaded, CutsALargeSegmentIntoTheFramesANetworkCardWouldSend) {
    // The sequence number and the identifier wrap inside the run; the last
    // segment is short; FIN and PSH stay on the last, CWR on the first only.
    const size_t mss = 1000;
    Segment first;
    first.sequence = 0xfffffc00;
    first.id = 0xfffe;
    first.flags = kAck | kPsh | kFin | kCwr;
    first.fill = 3;
    const auto frames = split(gsoFrameOf(first, 3 * mss + 123, mss));
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        Segment s = first;
        s.sequence = uint32_t(first.sequence + i * mss);
        s.id = uint16_t(first.id + i);
        s.payload = i < 3 ? mss : 123;
        s.fill = uint8_t(first.fill + i * mss);
        s.flags = uint8_t(kAck | (i == 0 ? kCwr : 0) | (i == 3 ? kPsh | kFin : 0));
        EXPECT_EQ(frames[i], frameOf(s)) << "segment " << i;
    }
}

TEST(SplitOffloaded, KeepsIpOptionsAndASegmentThatFitsWhole) {
    Segment first;
    first.ipOptions = {1, 1, 1, 0};  // NOPs and end of list
    first.tcpOptions = {};
    first.flags = kAck | kPsh;
    const auto frames = split(gsoFrameOf(first, 700, 1200));
    ASSERT_EQ(frames.size(), 1u);
    Segment expected = first;
    expected.payload = 700;
    EXPECT_EQ(frames[0], frameOf(expected));
}

TEST(SplitOffloaded, CompletesAChecksumLeftOpenOnAnOrdinaryFrame) {
    Segment s;
    s.payload = 333;  // odd
    const Bytes expected = frameOf(s);
    Bytes open = expected;
    const size_t at = 14 + 20 + 16;
    const uint32_t pseudo = 0x0a01 + 0x0203 + 0xc0a8 + 0x3207 + 6 + uint32_t(expected.size() - 34);
    const uint16_t partial = referenceSum(nullptr, 0, pseudo);
    open[at] = uint8_t(partial >> 8), open[at + 1] = uint8_t(partial);
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.checksumStart = 34;
    h.checksumOffset = 16;
    Bytes data = vnet(h);
    data.insert(data.end(), open.begin(), open.end());
    const auto frames = split(data);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], expected);

    // Without the flag the frame passes as it is.
    Bytes plain = vnet(VnetHeader{});
    plain.insert(plain.end(), open.begin(), open.end());
    EXPECT_EQ(split(plain).at(0), open);
}

TEST(SplitOffloaded, DropsWhatItDoesNotUnderstand) {
    Segment s;
    const Bytes good = gsoFrameOf(s, 3000, 1000);
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    auto header = [](Bytes& b) { return reinterpret_cast<VnetHeader*>(b.data()); };
    const struct {
        Bytes data;
        const char* what;
    } cases[] = {
        {with([&](Bytes& b) { header(b)->gsoType = 3; }), "UDP fragmentation offload"},
        {with([&](Bytes& b) { header(b)->gsoType = 4; }), "TCP over IPv6"},
        {with([&](Bytes& b) { header(b)->gsoType = 5; }), "UDP segmentation of a TCP segment"},
        {with([&](Bytes& b) { header(b)->gsoSize = 0; }), "no segment size"},
        {with([&](Bytes& b) { header(b)->checksumStart = 30; }), "checksum not at the TCP header"},
        {with([&](Bytes& b) { header(b)->checksumOffset = 6; }), "checksum not at TCP's field"},
        {with([&](Bytes& b) { b[10 + 12] = 0x86, b[10 + 13] = 0xdd; }), "not IPv4"},
        {with([&](Bytes& b) { b[10 + 14 + 9] = 17; }), "not TCP"},
        {with([&](Bytes& b) { b[10 + 14 + 6] |= 0x20; }), "a fragment"},
        {with([&](Bytes& b) { b.resize(b.size() - 1); }), "truncated: shorter than its IPv4 length"},
        {with([&](Bytes& b) { b.push_back(0); }), "longer than its IPv4 length"},
        {with([&](Bytes& b) {
             b[10 + 14 + 20 + 12] = 0xf0;  // 60 bytes of TCP header in a 40-byte segment
             b.resize(10 + 14 + 60);
             b[10 + 14 + 2] = 0, b[10 + 14 + 3] = 60;
         }),
         "TCP header past the frame"},
        {with([&](Bytes& b) { b.resize(10 + 14 + 20 + 32); }), "no payload"},
        {Bytes(good.begin(), good.begin() + 12), "runt"},
    };
    for (const auto& c : cases) {
        SplitResult r;
        EXPECT_TRUE(split(c.data, &r).empty()) << c.what;
        EXPECT_EQ(r, SplitResult::Malformed) << c.what;
    }
    // An ordinary frame with its checksum field past the end.
    Bytes open = vnet(VnetHeader{kNeedsChecksum, 0, 0, 0, 34, 16});
    open.resize(10 + 14 + 20 + 17);
    SplitResult r;
    EXPECT_TRUE(split(open, &r).empty());
    EXPECT_EQ(r, SplitResult::Malformed);
    // An ordinary frame longer than the block, and segments that would be.
    Bytes big = vnet(VnetHeader{});
    big.resize(10 + kMaxFrameSize + 1);
    EXPECT_TRUE(split(big, &r).empty());
    EXPECT_EQ(r, SplitResult::Oversize);
    Bytes jumbo = good;
    header(jumbo)->gsoSize = 1470;
    EXPECT_TRUE(split(jumbo, &r).empty());
    EXPECT_EQ(r, SplitResult::Oversize);
}

TEST(SplitOffloaded, CutsAUdpTrainIntoItsDatagramsOverIpv4AndIpv6) {
    for (bool v6 : {false, true}) {
        Datagram first;
        first.v6 = v6;
        first.id = 0xffff;  // wraps inside the train
        first.fill = 9;
        const size_t mss = 100;
        const auto frames = split(udpTrainOf(first, 3 * mss + 37, mss));
        ASSERT_EQ(frames.size(), 4u) << v6;
        for (size_t i = 0; i < 4; ++i) {
            Datagram d = first;
            d.id = uint16_t(first.id + i);
            d.payload = i < 3 ? mss : 37;
            d.fill = uint8_t(first.fill + i * mss);
            EXPECT_EQ(frames[i], datagramOf(d)) << "v6 " << v6 << " datagram " << i;
        }
    }
    // What a train may not be: each is dropped whole.
    const Bytes good = udpTrainOf(Datagram{}, 300, 100);
    auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    auto header = [](Bytes& b) { return reinterpret_cast<VnetHeader*>(b.data()); };
    Datagram v6;
    v6.v6 = true;
    const Bytes good6 = udpTrainOf(v6, 300, 100);
    const struct {
        Bytes data;
        const char* what;
    } cases[] = {
        {with([&](Bytes& b) { header(b)->checksumOffset = 16; }), "checksum not at UDP's field"},
        {with([&](Bytes& b) { b[10 + 14 + 9] = 6; }), "not UDP"},
        {with([&](Bytes& b) { b[10 + 14 + 6] |= 0x20; }), "a fragment"},
        {with([&](Bytes& b) { b.push_back(0); }), "longer than its IPv4 length"},
        {with([&](Bytes& b) { header(b)->gsoSize = 0; }), "no segment size"},
        {with([&](Bytes& b) { b.resize(10 + 14 + 20 + 8), b[10 + 14 + 3] = 28; }), "no payload"},
        {[&] {
             Bytes b = good6;
             b[10 + 14 + 6] = 0;  // a hop-by-hop header first
             return b;
         }(),
         "IPv6 with an extension header"},
        {[&] {
             Bytes b = good6;
             b.pop_back();
             return b;
         }(),
         "shorter than its IPv6 length"},
    };
    for (const auto& c : cases) {
        SplitResult r;
        EXPECT_TRUE(split(c.data, &r).empty()) << c.what;
        EXPECT_EQ(r, SplitResult::Malformed) << c.what;
    }
}

// What the coalescer writes, one entry per write: header and bytes.
struct Written {
    VnetHeader header;
    Bytes frame;
};

struct Collector {
    explicit Collector(bool udp = true) : coalescer(write, this, udp) {}
    static void write(void* c, const iovec* parts, size_t n, size_t frames) {
        EXPECT_EQ(frames, n == 2 ? 1 : n - 2);
        Written w;
        EXPECT_EQ(parts[0].iov_len, sizeof(VnetHeader));
        std::memcpy(&w.header, parts[0].iov_base, sizeof w.header);
        for (size_t i = 1; i < n; ++i) {
            auto* p = static_cast<const uint8_t*>(parts[i].iov_base);
            w.frame.insert(w.frame.end(), p, p + parts[i].iov_len);
        }
        static_cast<Collector*>(c)->writes.push_back(std::move(w));
    }
    std::vector<Written> writes;
    StackCoalescer coalescer;
    void run(const std::vector<Bytes>& frames) {
        for (const auto& f : frames) coalescer.add(f.data(), f.size());
        coalescer.flush();
    }
};

// A write as the device would read it back: header, then the bytes.
Bytes again(const Written& w) {
    Bytes b = vnet(w.header);
    b.insert(b.end(), w.frame.begin(), w.frame.end());
    return b;
}

// The header of a merged write: checksum left open from the IPv4 header's end.
void expectMerged(const VnetHeader& h, uint8_t gsoType, size_t gsoSize, size_t headers, size_t checksumOffset) {
    EXPECT_EQ(h.flags, kNeedsChecksum);
    EXPECT_EQ(h.gsoType, gsoType);
    EXPECT_EQ(h.gsoSize, gsoSize);
    EXPECT_EQ(h.headerLength, headers);
    EXPECT_EQ(h.checksumStart, 34);
    EXPECT_EQ(h.checksumOffset, checksumOffset);
}

std::vector<Segment> burst(size_t count, size_t mss, size_t last, uint32_t sequence = 5000, uint16_t id = 9) {
    std::vector<Segment> out;
    for (size_t i = 0; i < count; ++i) {
        Segment s;
        s.sequence = uint32_t(sequence + i * mss);
        s.id = uint16_t(id + i);
        s.payload = i + 1 < count ? mss : last;
        s.fill = uint8_t(i * 7);
        out.push_back(s);
    }
    return out;
}

std::vector<Bytes> framesOf(const std::vector<Segment>& segments) {
    std::vector<Bytes> out;
    for (const auto& s : segments) out.push_back(frameOf(s));
    return out;
}

TEST(StackCoalescer, MergesARunThatSplitsBackIntoTheSameFrames) {
    for (uint32_t sequence : {5000u, 0xfffff000u}) {  // the second run wraps the sequence space
        auto segments = burst(5, 1200, 345, sequence, 0xfffe);
        segments.back().flags |= kPsh;
        const auto frames = framesOf(segments);
        Collector c;
        c.run(frames);
        ASSERT_EQ(c.writes.size(), 1u);
        const Written& w = c.writes[0];
        expectMerged(w.header, kGsoTcp4, 1200, 14 + 20 + 32, 16);
        // The open checksum holds the pseudo header of the whole segment.
        const size_t tcpLength = w.frame.size() - 34;
        EXPECT_EQ(w.frame[16] << 8 | w.frame[17], 4 * 1200 + 345 + 20 + 32);
        const uint32_t pseudo = 0x0a01 + 0x0203 + 0xc0a8 + 0x3207 + 6 + uint32_t(tcpLength);
        EXPECT_EQ(w.frame[50] << 8 | w.frame[51], referenceSum(nullptr, 0, pseudo));
        EXPECT_EQ(referenceSum(w.frame.data() + 14, 20), 0xffff);  // IPv4 header checksum
        EXPECT_EQ(split(again(w)), frames);
        EXPECT_EQ(c.coalescer.mergedFrames(), 5u);
        EXPECT_EQ(c.coalescer.mergedWrites(), 1u);
    }
}

TEST(StackCoalescer, WritesFramesThatMustNotMergeAsTheyAreInOrder) {
    // Each case: two segments or datagrams of one flow where the second may
    // not join the first.
    auto pair = [](auto change) {
        auto segments = burst(2, 1000, 1000);
        change(segments[1]);
        return framesOf(segments);
    };
    auto datagrams = [](auto change) {
        Datagram a, b;
        b.id = uint16_t(a.id + 1);
        change(b);
        return std::vector<Bytes>{datagramOf(a), datagramOf(b)};
    };
    Datagram six;
    six.v6 = true;
    const struct {
        std::vector<Bytes> frames;
        const char* what;
    } cases[] = {
        {pair([](Segment& s) { s.sequence += 1; }), "a gap in the sequence"},
        {pair([](Segment& s) { s.ack += 1; }), "another acknowledgement"},
        {pair([](Segment& s) { s.window += 1; }), "another window"},
        {pair([](Segment& s) { s.tcpOptions[11] += 1; }), "other option bytes"},
        {pair([](Segment& s) { s.tcpOptions = {}; }), "another options length"},
        {pair([](Segment& s) { s.payload = 1001; }), "a longer segment"},
        {pair([](Segment& s) { s.id += 1; }), "an identifier that does not count up"},
        {pair([](Segment& s) { s.ttl = 63; }), "another TTL"},
        {pair([](Segment& s) { s.dontFragment = false; }), "DF not kept"},
        {pair([](Segment& s) { s.badChecksum = true; }), "a wrong TCP checksum"},
        {pair([](Segment& s) { s.ipOptions = {1, 1, 1, 0}; }), "IPv4 options"},
        {pair([](Segment& s) { s.padding = 6; }), "Ethernet padding"},
        {pair([](Segment& s) { s.flags |= kFin; }), "FIN"},
        {pair([](Segment& s) { s.flags |= kSyn; }), "SYN"},
        {pair([](Segment& s) { s.flags |= kRst; }), "RST"},
        {pair([](Segment& s) { s.flags |= kUrg; }), "URG"},
        {pair([](Segment& s) { s.flags |= kCwr; }), "CWR"},
        {pair([](Segment& s) { s.payload = 0; }), "no payload"},
        {pair([](Segment& s) { s.flags = kPsh; }), "no ACK"},
        {datagrams([](Datagram& d) { d.id += 1; }), "UDP: an identifier that does not count up"},
        {datagrams([](Datagram& d) { d.sourcePort += 1; }), "UDP: another source port"},
        {datagrams([](Datagram& d) { d.destinationPort += 1; }), "UDP: another destination port"},
        {datagrams([](Datagram& d) { d.payload += 1; }), "UDP: a longer datagram"},
        {datagrams([](Datagram& d) { d.ttl -= 1; }), "UDP: another TTL"},
        {datagrams([](Datagram& d) { d.fragment = 0; }), "UDP: DF not kept"},
        {datagrams([](Datagram& d) { d.fragment = 0x2000; }), "UDP: a first fragment"},
        {datagrams([](Datagram& d) { d.noChecksum = true; }), "UDP: no checksum"},
        {datagrams([](Datagram& d) { d.badChecksum = true; }), "UDP: a wrong checksum"},
        {datagrams([](Datagram& d) { d.payload = 0; }), "UDP: no payload"},
        {{datagramOf(six), datagramOf(six)}, "UDP over IPv6"},
    };
    for (const auto& c : cases) {
        Collector collector;
        collector.run(c.frames);
        ASSERT_EQ(collector.writes.size(), 2u) << c.what;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(collector.writes[i].header.gsoType, kGsoNone) << c.what;
            EXPECT_EQ(collector.writes[i].header.flags, 0) << c.what;
            EXPECT_EQ(collector.writes[i].frame, c.frames[i]) << c.what;
        }
    }
}

TEST(StackCoalescer, KeepsEachFlowsOrderAcrossInterleavedFlowsAndOtherFrames) {
    auto a = burst(3, 800, 800);
    auto b = burst(2, 900, 900, 70000, 40);
    for (auto& s : b) s.sourcePort = 40001;
    Segment finA = a[2];
    finA.sequence += 800;
    finA.id += 1;
    finA.payload = 0;
    finA.flags = kAck | kFin;
    Bytes arp(60, 0);
    arp[12] = 0x08, arp[13] = 0x06;
    // A1 B1 A2 ARP B2 A3 A-FIN: A's run ends before its FIN goes.
    const std::vector<Bytes> frames = {frameOf(a[0]), frameOf(b[0]), frameOf(a[1]), arp,
                                       frameOf(b[1]), frameOf(a[2]), frameOf(finA)};
    Collector c;
    c.run(frames);
    ASSERT_EQ(c.writes.size(), 4u);
    EXPECT_EQ(c.writes[0].frame, arp);
    EXPECT_EQ(split(again(c.writes[1])), framesOf(a));
    EXPECT_EQ(c.writes[2].frame, frameOf(finA));
    EXPECT_EQ(split(again(c.writes[3])), framesOf(b));
}

TEST(StackCoalescer, EndsARunAtAShortSegmentAPushOrTheSizeLimits) {
    // A short segment and a PSH each end a run; the next segment starts another.
    auto segments = burst(5, 1000, 1000);
    segments[1].payload = 600;
    for (size_t i = 2; i < 5; ++i) segments[i].sequence -= 400;
    segments[3].flags |= kPsh;
    Collector c;
    c.run(framesOf(segments));
    ASSERT_EQ(c.writes.size(), 3u);
    EXPECT_EQ(c.writes[0].frame.size(), 66u + 1600);
    EXPECT_EQ(c.writes[1].frame.size(), 66u + 2000);
    EXPECT_EQ(c.writes[1].frame[14 + 20 + 13], kAck | kPsh);
    EXPECT_EQ(c.writes[2].header.gsoType, kGsoNone);  // a run of one goes as it is

    // At most 64 segments, and at most 65,535 bytes of IPv4.
    Collector many;
    many.run(framesOf(burst(70, 100, 100)));
    ASSERT_EQ(many.writes.size(), 2u);
    EXPECT_EQ(many.writes[0].frame.size(), 66u + 64 * 100);
    Collector large;
    large.run(framesOf(burst(60, 1400, 1400)));
    ASSERT_GE(large.writes.size(), 2u);
    for (const auto& w : large.writes) EXPECT_LE(w.frame.size() - 14, StackCoalescer::kMaxIpLength);
    size_t total = 0;
    for (const auto& w : large.writes) total += w.frame.size() - 66;
    EXPECT_EQ(total, 60u * 1400);
}

std::vector<Bytes> datagramsOf(size_t count, size_t size, size_t last, uint16_t id = 300) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        Datagram d;
        d.id = uint16_t(id + i);
        d.payload = i + 1 < count ? size : last;
        d.fill = uint8_t(i * 13);
        out.push_back(datagramOf(d));
    }
    return out;
}

TEST(StackCoalescer, MergesAUdpFlowIntoATrainThatSplitsBackIntoTheSameDatagrams) {
    const auto frames = datagramsOf(5, 64, 30, 0xfffe);
    Collector c;
    c.run(frames);
    ASSERT_EQ(c.writes.size(), 1u);
    const Written& w = c.writes[0];
    expectMerged(w.header, kGsoUdpL4, 64, 14 + 20 + 8, 6);
    // The IPv4 and UDP lengths are the train's; the open checksum holds its
    // pseudo header.
    const size_t udpLength = 8 + 4 * 64 + 30;
    EXPECT_EQ(w.frame[16] << 8 | w.frame[17], 20 + udpLength);
    EXPECT_EQ(size_t(w.frame[38] << 8 | w.frame[39]), udpLength);
    const uint32_t pseudo = 0x0a01 + 0x0203 + 0xc0a8 + 0x3207 + 17 + uint32_t(udpLength);
    EXPECT_EQ(w.frame[40] << 8 | w.frame[41], referenceSum(nullptr, 0, pseudo));
    EXPECT_EQ(referenceSum(w.frame.data() + 14, 20), 0xffff);
    EXPECT_EQ(split(again(w)), frames);

    // A device without UDP segmentation takes them one by one.
    Collector plain(false);
    plain.run(frames);
    ASSERT_EQ(plain.writes.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(plain.writes[i].header.gsoType, kGsoNone);
        EXPECT_EQ(plain.writes[i].frame, frames[i]);
    }
}

TEST(StackCoalescer, KeepsATcpAndAUdpFlowOnTheSamePortsApartAndInOrder) {
    // TCP segments and UDP datagrams between the same addresses and ports,
    // interleaved: each protocol's run is its own, and a datagram that cannot
    // merge (a shorter one) ends only the UDP run.
    auto tcp = burst(3, 700, 700);
    for (auto& t : tcp) t.sourcePort = 40000;
    std::vector<Datagram> udp(3);
    for (size_t i = 0; i < 3; ++i) {
        udp[i].id = uint16_t(500 + i);
        udp[i].destinationPort = 0x1451;  // the TCP segments' port
        udp[i].payload = i < 2 ? 64 : 10;
    }
    const std::vector<Bytes> frames = {frameOf(tcp[0]),    datagramOf(udp[0]), frameOf(tcp[1]),
                                       datagramOf(udp[1]), datagramOf(udp[2]), frameOf(tcp[2])};
    Collector c;
    c.run(frames);
    ASSERT_EQ(c.writes.size(), 2u);
    EXPECT_EQ(c.writes[0].header.gsoType, kGsoUdpL4);
    EXPECT_EQ(split(again(c.writes[0])), (std::vector<Bytes>{frames[1], frames[3], frames[4]}));
    EXPECT_EQ(c.writes[1].header.gsoType, kGsoTcp4);
    EXPECT_EQ(split(again(c.writes[1])), framesOf(tcp));
}

}  // namespace
}  // namespace corvan::platform::offload
