// Segmentation and coalescing of TCP over IPv4, and of UDP, for a TAP device
// that carries a virtio-net header in front of every frame (IFF_VNET_HDR with
// offloads).
//
// Reading: the local stack hands the device frames of up to 64 KiB with the
// checksum left open (NEEDS_CSUM) and, for TCP, one large segment to be cut
// into MSS-sized ones (GSO TCPV4); with UDP segmentation on, a train of
// equal-sized UDP datagrams (over IPv4 or IPv6) as one (GSO UDP_L4). A packet
// socket with PACKET_VNET_HDR on a virtual wire does the same with what the
// wire's peer sent. splitOffloaded turns such a frame into ordinary Ethernet
// frames of at most kMaxFrameSize bytes, each with its checksums complete, as
// a network card would have sent them.
//
// Writing: StackCoalescer gathers consecutive in-sequence TCP segments of one
// flow into one large segment with the checksum left open, so the stack takes
// a whole run with a single write, as if a network card had merged them; where
// the device takes UDP segmentation, it gathers consecutive datagrams of one
// UDP flow the same way, and the stack forwards or delivers the train as one
// and cuts it where it must. Everything else is written as it is, one frame
// per write. Only segments whose own checksum is right are merged (the stack
// does not check a merged segment again), and only when cutting the merged
// segment gives back the same frames: same Ethernet and IPv4 header fields
// (identifiers counting up, no IPv4 options, not a fragment), same TCP header
// except the sequence number and a PSH on the last segment (same UDP ports),
// equal payload sizes with at most a shorter last one.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "platform/packet_filter.h"

namespace corvan::platform::offload {

// The virtio-net header as the TAP device reads and writes it (host order).
struct VnetHeader {
    uint8_t flags = 0;
    uint8_t gsoType = 0;
    uint16_t headerLength = 0;  // Ethernet + IP + TCP (UDP) headers of a GSO frame
    uint16_t gsoSize = 0;       // payload bytes per segment
    uint16_t checksumStart = 0;
    uint16_t checksumOffset = 0;
};
static_assert(sizeof(VnetHeader) == 10);

inline constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcp4 = 1;
inline constexpr uint8_t kGsoUdpL4 = 5;  // UDP over IPv4 or IPv6
inline constexpr uint8_t kGsoEcn = 0x80;

// The largest frame the device hands over with TSO on, header excluded.
inline constexpr size_t kMaxGsoFrame = 65536 + 14;

// The ones'-complement sum of the bytes as big-endian 16-bit words (an odd
// last byte is the high half of a word), added to `initial` and folded to
// 16 bits. Not complemented.
uint16_t onesSum(const uint8_t* data, size_t size, uint32_t initial = 0);

// The sum of the IPv4 pseudo header of a segment of `length` bytes.
uint32_t pseudoHeaderSum(const uint8_t* ipHeader, uint8_t protocol, size_t length);
// The same for an IPv6 header.
uint32_t pseudoHeaderSum6(const uint8_t* ipHeader, uint8_t protocol, size_t length);

// Completes a checksum left open: the ones' complement of the sum from
// `start` to the end of the frame is written at start + offset (a zero
// result becomes 0xffff, as UDP needs). False, frame untouched, when the
// field is not inside the frame.
bool completeChecksum(uint8_t* frame, size_t size, size_t start, size_t offset);

// Receives each frame splitOffloaded produces; the bytes are valid during
// the call only.
using FrameSink = void (*)(void* context, const uint8_t* frame, size_t size);

enum class SplitResult {
    Ok,         // every frame went to the sink
    Oversize,   // a frame or its segments longer than kMaxFrameSize
    Malformed,  // not understood or inconsistent: nothing went to the sink
};

// Turns a frame read with its virtio-net header first into ordinary frames.
// `data` is changed in place (checksums).
SplitResult splitOffloaded(uint8_t* data, size_t size, FrameSink sink, void* context);

// Writes one frame or one merged run of `frames` frames to the device:
// `parts` are the virtio-net header and then the frame's bytes in order.
using WriteSink = void (*)(void* context, const iovec* parts, size_t count, size_t frames);

class StackCoalescer {
public:
    static constexpr size_t kRuns = 8;           // flows open at once
    static constexpr size_t kMaxSegments = 64;   // per merged run
    static constexpr size_t kMaxIpLength = 65535;

    // `udp`: the device takes merged UDP datagrams (UDP segmentation on).
    StackCoalescer(WriteSink sink, void* context, bool udp = false) : sink_(sink), context_(context), udp_(udp) {}
    StackCoalescer(const StackCoalescer&) = delete;
    StackCoalescer& operator=(const StackCoalescer&) = delete;
    ~StackCoalescer() { flush(); }

    // Takes a frame; its bytes must stay valid and unchanged until flush().
    // Frames of one flow reach the sink in the order given.
    void add(const uint8_t* frame, size_t size);
    // Writes every open run.
    void flush();

    // How many frames went out merged, and how many writes carried them.
    uint64_t mergedFrames() const { return mergedFrames_; }
    uint64_t mergedWrites() const { return mergedWrites_; }

private:
    struct Run {
        bool open = false;
        bool udp = false;
        const uint8_t* first = nullptr;  // the first segment's frame
        size_t headerLength = 0;         // Ethernet + IP + TCP or UDP
        size_t segmentSize = 0;          // the first segment's payload
        size_t payload = 0;              // all segments' payload
        uint32_t nextSequence = 0;       // TCP
        uint16_t nextId = 0;
        size_t count = 0;
        bool lastPush = false;  // the last segment carried PSH
        const uint8_t* payloads[kMaxSegments] = {};
        size_t sizes[kMaxSegments] = {};
        uint64_t age = 0;
    };

    void writeSingle(const uint8_t* frame, size_t size);
    void writeRun(Run& run);
    bool joins(const Run& run, const uint8_t* frame, size_t size, size_t payload) const;
    Run& openRun(bool udp, const uint8_t* frame, size_t headers, size_t payload);
    void append(Run& run, const uint8_t* frame, size_t payload);
    void addUdp(Run* run, const uint8_t* frame, size_t size);

    WriteSink sink_;
    void* context_;
    bool udp_;
    Run runs_[kRuns];
    uint64_t clock_ = 0;
    uint8_t header_[14 + 60 + 60] = {};
    uint64_t mergedFrames_ = 0, mergedWrites_ = 0;
};

}  // namespace corvan::platform::offload
