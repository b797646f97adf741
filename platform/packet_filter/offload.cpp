#include "platform/packet_filter/offload.h"

#include <cstring>

namespace corvan::platform::offload {

namespace {

constexpr size_t kEth = 14;
constexpr size_t kVnet = sizeof(VnetHeader);
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20, kCwr = 0x80;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint16_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

void setIpChecksum(uint8_t* ip, size_t ihl) {
    ip[10] = ip[11] = 0;
    put16(ip + 10, uint16_t(~onesSum(ip, ihl)));
}

// An IPv4 TCP segment in an Ethernet frame, with the fields the split and
// the coalescer look at.
struct Tcp4 {
    uint8_t* ip = nullptr;
    uint8_t* tcp = nullptr;
    size_t ihl = 0, thl = 0, headers = 0, payload = 0;
};

// Parses the headers of an IPv4 TCP frame whose IPv4 total length is exactly
// the frame's length less the Ethernet header.
bool parseTcp4(const uint8_t* frame, size_t size, Tcp4& t) {
    if (size < kEth + 20 || be16(frame + 12) != 0x0800) return false;
    auto* ip = const_cast<uint8_t*>(frame + kEth);
    const size_t ihl = size_t(ip[0] & 15) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 6) return false;
    if (be16(ip + 2) != size - kEth) return false;
    if ((be16(ip + 6) & 0x3fff) != 0) return false;  // a fragment
    if (kEth + ihl + 20 > size) return false;
    uint8_t* tcp = ip + ihl;
    const size_t thl = size_t(tcp[12] >> 4) * 4;
    if (thl < 20 || kEth + ihl + thl > size) return false;
    t = {ip, tcp, ihl, thl, kEth + ihl + thl, size - (kEth + ihl + thl)};
    return true;
}

// An IPv4 UDP datagram in an Ethernet frame, whole (not a fragment), its
// IPv4 total length and UDP length both exactly the frame's.
struct Udp4 {
    uint8_t* ip = nullptr;
    uint8_t* udp = nullptr;
    size_t ihl = 0, headers = 0, payload = 0;
};

bool parseUdp4(const uint8_t* frame, size_t size, Udp4& u) {
    if (size < kEth + 20 || be16(frame + 12) != 0x0800) return false;
    auto* ip = const_cast<uint8_t*>(frame + kEth);
    const size_t ihl = size_t(ip[0] & 15) * 4;
    if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 17) return false;
    if (be16(ip + 2) != size - kEth || (be16(ip + 6) & 0x3fff) != 0) return false;
    if (kEth + ihl + 8 > size) return false;
    uint8_t* udp = ip + ihl;
    if (be16(udp + 4) != size - kEth - ihl) return false;
    u = {ip, udp, ihl, kEth + ihl + 8, size - (kEth + ihl + 8)};
    return true;
}

// Cuts a train of UDP datagrams (GSO UDP_L4) over IPv4 or IPv6 with no
// extension headers into datagrams of `mss` bytes, the last one shorter.
SplitResult splitUdp(uint8_t* frame, size_t n, const VnetHeader& h, FrameSink sink, void* context) {
    if (n < kEth + 20) return SplitResult::Malformed;
    const uint16_t type = be16(frame + 12);
    uint8_t* ip = frame + kEth;
    size_t ihl = 0;
    const bool v4 = type == 0x0800 && (ip[0] >> 4) == 4;
    if (v4) {
        ihl = size_t(ip[0] & 15) * 4;
        if (ihl < 20 || ip[9] != 17 || be16(ip + 2) != n - kEth || (be16(ip + 6) & 0x3fff) != 0)
            return SplitResult::Malformed;
    } else if (type == 0x86dd && (ip[0] >> 4) == 6 && n >= kEth + 40) {
        ihl = 40;
        if (ip[6] != 17 || be16(ip + 4) != n - kEth - 40) return SplitResult::Malformed;
    } else {
        return SplitResult::Malformed;
    }
    const size_t headers = kEth + ihl + 8;
    if (headers > n) return SplitResult::Malformed;
    if ((h.flags & kNeedsChecksum) && (h.checksumStart != kEth + ihl || h.checksumOffset != 6))
        return SplitResult::Malformed;
    const size_t mss = h.gsoSize;
    const size_t payload = n - headers;
    if (mss == 0 || payload == 0) return SplitResult::Malformed;
    if (headers + mss > kMaxFrameSize) return SplitResult::Oversize;

    uint8_t out[kMaxFrameSize];
    const uint16_t id = v4 ? be16(ip + 4) : 0;
    const size_t segments = (payload + mss - 1) / mss;
    for (size_t i = 0; i < segments; ++i) {
        const size_t length = i + 1 < segments ? mss : payload - i * mss;
        std::memcpy(out, frame, headers);
        std::memcpy(out + headers, frame + headers + i * mss, length);
        uint8_t* oip = out + kEth;
        uint8_t* udp = oip + ihl;
        const size_t udpLength = 8 + length;
        if (v4) {
            put16(oip + 2, uint16_t(ihl + udpLength));
            put16(oip + 4, uint16_t(id + i));
            setIpChecksum(oip, ihl);
        } else {
            put16(oip + 4, uint16_t(udpLength));
        }
        put16(udp + 4, uint16_t(udpLength));
        udp[6] = udp[7] = 0;
        const uint32_t pseudo = v4 ? pseudoHeaderSum(oip, 17, udpLength) : pseudoHeaderSum6(oip, 17, udpLength);
        const uint16_t checksum = uint16_t(~onesSum(udp, udpLength, pseudo));
        put16(udp + 6, checksum ? checksum : 0xffff);
        sink(context, out, headers + length);
    }
    return SplitResult::Ok;
}

}  // namespace

uint16_t onesSum(const uint8_t* data, size_t size, uint32_t initial) {
    // Summed as little-endian words and swapped at the end: the ones'-
    // complement sum does not depend on the byte order of its words.
    uint64_t sum = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        sum += (v & 0xffffffffu) + (v >> 32);
    }
    if (i + 4 <= size) {
        uint32_t v;
        std::memcpy(&v, data + i, 4);
        sum += v;
        i += 4;
    }
    if (i + 2 <= size) {
        uint16_t v;
        std::memcpy(&v, data + i, 2);
        sum += v;
        i += 2;
    }
    if (i < size) sum += data[i];
    const uint16_t little = fold(sum);
    const uint16_t big = uint16_t(little << 8 | little >> 8);
    return fold(uint64_t(big) + fold(initial));
}

uint32_t pseudoHeaderSum(const uint8_t* ip, uint8_t protocol, size_t length) {
    return uint32_t(be16(ip + 12)) + be16(ip + 14) + be16(ip + 16) + be16(ip + 18) + protocol + uint32_t(length);
}

uint32_t pseudoHeaderSum6(const uint8_t* ip, uint8_t protocol, size_t length) {
    uint32_t sum = protocol + uint32_t(length >> 16) + uint32_t(length & 0xffff);
    for (size_t i = 8; i < 40; i += 2) sum += be16(ip + i);
    return sum;
}

bool completeChecksum(uint8_t* frame, size_t size, size_t start, size_t offset) {
    if (start > size || offset > size - start || size - start - offset < 2) return false;
    uint16_t checksum = uint16_t(~onesSum(frame + start, size - start));
    if (checksum == 0) checksum = 0xffff;
    put16(frame + start + offset, checksum);
    return true;
}

SplitResult splitOffloaded(uint8_t* data, size_t size, FrameSink sink, void* context) {
    if (size < kVnet + kEth) return SplitResult::Malformed;
    VnetHeader h;
    std::memcpy(&h, data, kVnet);
    uint8_t* frame = data + kVnet;
    const size_t n = size - kVnet;
    const uint8_t gso = uint8_t(h.gsoType & ~kGsoEcn);
    if (gso == kGsoNone) {
        if (n > kMaxFrameSize) return SplitResult::Oversize;
        if ((h.flags & kNeedsChecksum) && !completeChecksum(frame, n, h.checksumStart, h.checksumOffset))
            return SplitResult::Malformed;
        sink(context, frame, n);
        return SplitResult::Ok;
    }
    if (gso == kGsoUdpL4) return splitUdp(frame, n, h, sink, context);
    Tcp4 t;
    if (gso != kGsoTcp4 || !parseTcp4(frame, n, t)) return SplitResult::Malformed;
    if ((h.flags & kNeedsChecksum) && (h.checksumStart != kEth + t.ihl || h.checksumOffset != 16))
        return SplitResult::Malformed;
    const size_t mss = h.gsoSize;
    if (mss == 0 || t.payload == 0) return SplitResult::Malformed;
    if (t.headers + mss > kMaxFrameSize) return SplitResult::Oversize;  // segments too long for a frame

    uint8_t out[kMaxFrameSize];
    const uint32_t sequence = be32(t.tcp + 4);
    const uint16_t id = be16(t.ip + 4);
    const uint8_t flags = t.tcp[13];
    const size_t segments = (t.payload + mss - 1) / mss;
    for (size_t i = 0; i < segments; ++i) {
        const size_t length = i + 1 < segments ? mss : t.payload - i * mss;
        std::memcpy(out, frame, t.headers);
        std::memcpy(out + t.headers, frame + t.headers + i * mss, length);
        uint8_t* ip = out + kEth;
        uint8_t* tcp = ip + t.ihl;
        put16(ip + 2, uint16_t(t.ihl + t.thl + length));
        put16(ip + 4, uint16_t(id + i));
        setIpChecksum(ip, t.ihl);
        put32(tcp + 4, uint32_t(sequence + i * mss));
        uint8_t f = flags;
        if (i > 0) f &= uint8_t(~kCwr);
        if (i + 1 < segments) f &= uint8_t(~(kFin | kPsh));
        tcp[13] = f;
        tcp[16] = tcp[17] = 0;
        const size_t tcpLength = t.thl + length;
        put16(tcp + 16, uint16_t(~onesSum(tcp, tcpLength, pseudoHeaderSum(ip, 6, tcpLength))));
        sink(context, out, t.headers + length);
    }
    return SplitResult::Ok;
}

// ---------------------------------------------------------------- coalescing

void StackCoalescer::writeSingle(const uint8_t* frame, size_t size) {
    static const VnetHeader none{};
    const iovec parts[2] = {{const_cast<VnetHeader*>(&none), kVnet}, {const_cast<uint8_t*>(frame), size}};
    sink_(context_, parts, 2, 1);
}

void StackCoalescer::writeRun(Run& run) {
    run.open = false;
    if (run.count == 1) {
        writeSingle(run.first, run.headerLength + run.sizes[0]);
        return;
    }
    std::memcpy(header_, run.first, run.headerLength);
    uint8_t* ip = header_ + kEth;
    uint8_t* l4 = ip + 20;
    const size_t l4Length = run.headerLength - kEth - 20 + run.payload;
    put16(ip + 2, uint16_t(20 + l4Length));
    setIpChecksum(ip, 20);
    VnetHeader h;
    h.flags = kNeedsChecksum;
    h.headerLength = uint16_t(run.headerLength);
    h.gsoSize = uint16_t(run.segmentSize);
    h.checksumStart = uint16_t(kEth + 20);
    // Left open: the pseudo header's sum, which the stack completes; a UDP
    // train's length and sum are the whole train's, as the stack makes them.
    if (run.udp) {
        put16(l4 + 4, uint16_t(l4Length));
        put16(l4 + 6, fold(pseudoHeaderSum(ip, 17, l4Length)));
        h.gsoType = kGsoUdpL4;
        h.checksumOffset = 6;
    } else {
        if (run.lastPush) l4[13] |= kPsh;
        put16(l4 + 16, fold(pseudoHeaderSum(ip, 6, l4Length)));
        h.gsoType = kGsoTcp4;
        h.checksumOffset = 16;
    }
    iovec parts[2 + kMaxSegments];
    parts[0] = {&h, kVnet};
    parts[1] = {header_, run.headerLength};
    for (size_t i = 0; i < run.count; ++i) parts[2 + i] = {const_cast<uint8_t*>(run.payloads[i]), run.sizes[i]};
    sink_(context_, parts, 2 + run.count, run.count);
    mergedFrames_ += run.count;
    ++mergedWrites_;
}

bool StackCoalescer::joins(const Run& run, const uint8_t* frame, size_t size, size_t payload) const {
    if (run.count >= kMaxSegments || payload > run.segmentSize) return false;
    if (size - payload != run.headerLength) return false;
    if (run.headerLength - kEth + run.payload + payload > kMaxIpLength) return false;
    const uint8_t* a = run.first;
    const uint8_t* b = frame;
    if (std::memcmp(a, b, kEth) != 0) return false;
    const uint8_t* ipA = a + kEth;
    const uint8_t* ipB = b + kEth;
    // Version and length, TOS, fragment field (DF), TTL, protocol, addresses.
    if (ipA[0] != ipB[0] || ipA[1] != ipB[1] || std::memcmp(ipA + 6, ipB + 6, 4) != 0 ||
        std::memcmp(ipA + 12, ipB + 12, 8) != 0)
        return false;
    if (be16(ipB + 4) != run.nextId) return false;
    if (run.udp) return std::memcmp(ipA + 20, ipB + 20, 4) == 0;  // the ports
    const uint8_t* tcpA = ipA + 20;
    const uint8_t* tcpB = ipB + 20;
    if (std::memcmp(tcpA, tcpB, 4) != 0 || be32(tcpB + 4) != run.nextSequence) return false;
    // Acknowledgement, data offset, flags but PSH, window, urgent pointer, options.
    if (std::memcmp(tcpA + 8, tcpB + 8, 5) != 0 || (tcpA[13] | kPsh) != (tcpB[13] | kPsh)) return false;
    if (std::memcmp(tcpA + 14, tcpB + 14, 2) != 0) return false;
    return std::memcmp(tcpA + 18, tcpB + 18, run.headerLength - kEth - 20 - 18) == 0;
}

StackCoalescer::Run& StackCoalescer::openRun(bool udp, const uint8_t* frame, size_t headers, size_t payload) {
    // In a free slot, or in place of the oldest run, written out first.
    Run* slot = &runs_[0];
    for (Run& r : runs_) {
        if (!r.open) {
            slot = &r;
            break;
        }
        if (r.age < slot->age) slot = &r;
    }
    if (slot->open) writeRun(*slot);
    Run& r = *slot;
    r.open = true;
    r.age = ++clock_;
    r.udp = udp;
    r.first = frame;
    r.headerLength = headers;
    r.segmentSize = payload;
    r.payload = 0;
    r.count = 0;
    r.nextId = be16(frame + kEth + 4);
    r.lastPush = false;
    append(r, frame, payload);
    return r;
}

void StackCoalescer::append(Run& run, const uint8_t* frame, size_t payload) {
    run.payloads[run.count] = frame + run.headerLength;
    run.sizes[run.count] = payload;
    ++run.count;
    run.payload += payload;
    run.nextId = uint16_t(run.nextId + 1);
}

void StackCoalescer::add(const uint8_t* frame, size_t size) {
    // The run of this frame's flow, if one is open: looked up for any IPv4
    // TCP or UDP frame with its ports, merged or not, so the flow keeps its
    // order.
    Run* run = nullptr;
    const size_t ihl = size > kEth ? size_t(frame[kEth] & 15) * 4 : 0;
    const uint8_t protocol = size >= kEth + 20 ? frame[kEth + 9] : 0;
    if (size >= kEth + 20 && be16(frame + 12) == 0x0800 && (protocol == 6 || protocol == 17) && ihl >= 20 &&
        kEth + ihl + 4 <= size && (be16(frame + kEth + 6) & 0x1fff) == 0)
        for (Run& r : runs_)
            if (r.open && r.first[kEth + 9] == protocol &&
                std::memcmp(r.first + kEth + 12, frame + kEth + 12, 8) == 0 &&
                std::memcmp(r.first + kEth + 20, frame + kEth + ihl, 4) == 0) {
                run = &r;
                break;
            }
    if (protocol == 17) {
        addUdp(run, frame, size);
        return;
    }
    Tcp4 t;
    const bool tcp = parseTcp4(frame, size, t);
    const uint8_t flags = tcp ? t.tcp[13] : 0;
    // Checksums right and written as a sender computes them (0xffff is
    // never computed for these headers), so cutting the merged segment
    // writes the same bytes again.
    const bool candidate = tcp && t.ihl == 20 && t.payload > 0 && (flags & kAck) &&
                           !(flags & (kFin | kSyn | kRst | kUrg | kCwr)) && onesSum(t.ip, 20) == 0xffff &&
                           be16(t.ip + 10) != 0xffff && be16(t.tcp + 16) != 0xffff &&
                           onesSum(t.tcp, t.thl + t.payload, pseudoHeaderSum(t.ip, 6, t.thl + t.payload)) == 0xffff;
    if (!candidate) {
        if (run) writeRun(*run);
        writeSingle(frame, size);
        return;
    }
    const bool push = flags & kPsh;
    if (run && joins(*run, frame, size, t.payload)) {
        append(*run, frame, t.payload);
        run->nextSequence = uint32_t(run->nextSequence + t.payload);
        run->lastPush = push;
        if (push || t.payload < run->segmentSize) writeRun(*run);
        return;
    }
    if (run) writeRun(*run);
    if (push) {
        writeSingle(frame, size);
        return;
    }
    openRun(false, frame, t.headers, t.payload).nextSequence = uint32_t(be32(t.tcp + 4) + t.payload);
}

void StackCoalescer::addUdp(Run* run, const uint8_t* frame, size_t size) {
    Udp4 u;
    // As for TCP: checksums right and as a sender writes them. A datagram
    // sent without a checksum (0) is never merged: cutting the train would
    // give it one.
    const bool candidate = udp_ && parseUdp4(frame, size, u) && u.ihl == 20 && u.payload > 0 &&
                           onesSum(u.ip, 20) == 0xffff && be16(u.ip + 10) != 0xffff && be16(u.udp + 6) != 0 &&
                           onesSum(u.udp, 8 + u.payload, pseudoHeaderSum(u.ip, 17, 8 + u.payload)) == 0xffff;
    if (!candidate) {
        if (run) writeRun(*run);
        writeSingle(frame, size);
        return;
    }
    if (run && joins(*run, frame, size, u.payload)) {
        append(*run, frame, u.payload);
        if (u.payload < run->segmentSize) writeRun(*run);
        return;
    }
    if (run) writeRun(*run);
    openRun(true, frame, u.headers, u.payload);
}

void StackCoalescer::flush() {
    for (;;) {
        Run* oldest = nullptr;
        for (Run& r : runs_)
            if (r.open && (!oldest || r.age < oldest->age)) oldest = &r;
        if (!oldest) return;
        writeRun(*oldest);
    }
}

}  // namespace corvan::platform::offload
