// The tunnel packet: how one engine carries an IPv4 packet to another, as a
// UDP datagram between their engine ports.
//
//   frame:   Ethernet (14, the route's) | IPv4 (20) | UDP (8) | payload
//   payload: 0  type 1
//            1  u16 LE: the inner packet's length when it travels LZO1X-1
//               compressed, else 0
//            3  0
//            4  u32 LE SPI
//            8  u32 LE sequence number (the first packet of an SA: 1)
//            12 body: with a cipher, CBC of (inner data, P zero bytes, P, 4)
//               with P the least count giving whole blocks and the IV the
//               sequence number (LE u32, zeros after); without one, the inner
//               data followed by 0x00 0x04
//            .. ICV: the keyed MAC of payload bytes 0 .. 12 + n - 1
//
// Encapsulate rewrites a frame holding an inner IPv4 packet into a tunnel
// frame in place; Decapsulate does the reverse. Every transform runs through
// the worker's own cipher and MAC handles and its own CpuWorkArea, so two
// workers never share transform state. Results are the packet-path codes.
//
// Outside input is checked before anything is computed over it: the outer
// header must be 20 bytes, the frame, IPv4 and UDP lengths must agree, the
// payload must hold a header, the trailer and the ICV, and a ciphertext must
// be whole blocks; a failed MAC never reveals where it differed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "service/engine/capture/packet_buffer.h"
#include "service/engine/dispatch/dispatch.h"  // the result codes
#include "service/spad/engine_policy.h"

namespace corvan::service {

inline constexpr size_t kEthernetHeaderSize = 14;
inline constexpr size_t kOuterIpHeaderSize = 20;
inline constexpr size_t kUdpHeaderSize = 8;
inline constexpr size_t kOuterHeadersSize = kEthernetHeaderSize + kOuterIpHeaderSize + kUdpHeaderSize;  // 42
inline constexpr size_t kTunnelHeaderSize = 12;
inline constexpr uint8_t kTunnelPacketType = 1;
inline constexpr uint8_t kTunnelNextHeader = 4;
// The padded body and the ICV fit in this buffer.
inline constexpr size_t kTransformBufferSize = 2000;
// A tunnel frame's payload plus its 42 header bytes fits an Ethernet MTU.
inline constexpr size_t kMaxTunnelFrameIp = 1500;
// The largest inner packet a frame can carry after its Ethernet header.
inline constexpr size_t kMaxInnerPacket = 1500;
// A decrypted inner packet (or its compressed form) never exceeds this.
inline constexpr size_t kMaxDecryptedLength = 1514;
// Compression is tried from this inner length on.
inline constexpr size_t kCompressFrom = 200;

// One worker's LZO state and scratch buffers. The engine's main thread
// builds one per worker; status() tells whether it can be used.
class CpuWorkArea {
public:
    static constexpr size_t kBufferSize = 128 * 1024;
    // LZO1X's worst case for kBufferSize input: n + n/16 + 64 + 3.
    static constexpr size_t kCompressedSize = 139'331;
    static constexpr size_t kMinWorkMemory = 64 * 1024;

    // Status codes of the constructor.
    static constexpr int kReady = 0;
    static constexpr int kOutOfMemory = 3;
    static constexpr int kLzoInitFailed = 4;

    CpuWorkArea();
    ~CpuWorkArea();
    CpuWorkArea(const CpuWorkArea&) = delete;
    CpuWorkArea& operator=(const CpuWorkArea&) = delete;

    int status() const { return status_; }
    uint8_t* buffer() { return buffer_.get(); }
    uint8_t* compressed() { return compressed_.get(); }
    void* workMemory() { return work_.get(); }
    size_t size() const { return kBufferSize; }
    // Length of the last decompression.
    size_t lastDecompressed() const { return lastDecompressed_; }
    void setLastDecompressed(size_t n) { lastDecompressed_ = n; }

private:
    int status_ = kReady;
    std::unique_ptr<uint8_t[]> buffer_;
    std::unique_ptr<uint8_t[]> compressed_;
    // The compressor's dictionary: 64 KiB on 32-bit machines, more where
    // pointers are wider (LZO1X_1_MEM_COMPRESS).
    std::unique_ptr<uint8_t[]> work_;
    size_t lastDecompressed_ = 0;
};

// The next outer identification of `counter`: 1, 2, ..., 65535, 1, ... (never 0).
uint16_t NextIpIdentification(std::atomic<uint16_t>& counter);

// The Internet checksum (RFC 1071) of `length` bytes, ready to store
// big-endian.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

// The 20-byte outer IPv4 header for a UDP datagram of `udpLength` bytes
// (addresses in network order): 0 or INVALID_IP_LENGTH when the datagram
// does not fit an IPv4 packet.
int BuildOuterHeaders(size_t udpLength, uint32_t source, uint32_t destination, std::atomic<uint16_t>& ids,
                      uint8_t out[kOuterIpHeaderSize]);

// Compresses `length` bytes of `in` into `out` (room for
// CpuWorkArea::kCompressedSize): true when the compressed form was produced
// and is smaller.
bool LzoCompressPayload(CpuWorkArea& area, uint8_t* out, size_t length, size_t& outLength, const uint8_t* in);

// Builds the payload for `data` into `out` (kTransformBufferSize bytes):
// header from `sa` (SPI, sequence) and `uncompressedLength`, body, ICV.
int EncryptPayload(const SaState& sa, uint8_t* out, const uint8_t* data, size_t length, size_t& outLength,
                   int worker, uint16_t uncompressedLength);

// Checks and opens a payload of `length` bytes: the inner data land in
// `inner` (room for kTransformBufferSize bytes). The payload may be changed.
int DecryptPayload(const SaState& sa, uint8_t* payload, size_t length, uint8_t* inner, size_t& innerLength,
                   int worker);

// The inner IPv4 packet after the frame's Ethernet header becomes a tunnel
// frame towards sa.outerDestination. `sa` is the caller's copy, holding the
// sequence number to send. The kit length becomes payload + 42.
int Encapsulate(const SaState& sa, CpuWorkArea& area, bool compress, PacketBuffer& packet, int worker,
                std::atomic<uint16_t>& ids);

// The tunnel frame becomes the inner packet after the same Ethernet header;
// `uncompressedLength` is payload bytes 1-2. On any failure the frame is
// left as it came.
int Decapsulate(CpuWorkArea& area, int worker, PacketBuffer& packet, const SaState& sa, bool compress,
                uint16_t uncompressedLength);

// Payload bytes 1-2 of a tunnel frame (0 when the frame is too short).
uint16_t TunnelUncompressedLength(const PacketBuffer& packet);

}  // namespace corvan::service
