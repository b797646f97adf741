#include "service/engine/tunnel/tunnel_packet.h"

#include <lzo/lzo1x.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/crlib.h"
#include "platform/byte_order.h"
#include "service/engine/dispatch/dispatch.h"

namespace corvan::service {

using crypto::CRLIB_OK;
using crypto::CryptoHandle;

namespace {

// lzo_init checks the library against the header it was built with; once
// per process is enough.
bool LzoReady() {
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void StoreBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

CryptoHandle* HandleOf(const std::vector<CryptoHandle*>& handles, int worker) {
    if (worker < 0 || static_cast<size_t>(worker) >= handles.size()) return nullptr;
    return handles[static_cast<size_t>(worker)];
}

// A buffer the library allocated with malloc.
struct LibraryBuffer {
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    ~LibraryBuffer() { std::free(bytes); }
};

// The keyed MAC of `length` bytes into `icv` (icvLength bytes). The
// library's MAC handles take the whole message in one call and finish with
// a call of length 0.
bool ComputeIcv(CryptoHandle* mac, const uint8_t* data, size_t length, uint8_t* icv, size_t icvLength) {
    LibraryBuffer feed;
    if (crypto::crlib_transform(mac, data, static_cast<int32_t>(length), &feed.bytes, &feed.length) != CRLIB_OK)
        return false;
    LibraryBuffer digest;
    if (crypto::crlib_transform(mac, nullptr, 0, &digest.bytes, &digest.length) != CRLIB_OK) return false;
    if (!digest.bytes || digest.length < 0 || static_cast<size_t>(digest.length) < icvLength) return false;
    std::memcpy(icv, digest.bytes, icvLength);
    return true;
}

// The IV of a packet: its sequence number as LE u32, zeros after.
bool SetSequenceIv(CryptoHandle* cipher, uint32_t blockLength, const uint8_t sequenceLe[4]) {
    uint8_t iv[64] = {};
    if (blockLength < 4 || blockLength > sizeof iv) return false;
    std::memcpy(iv, sequenceLe, 4);
    int32_t length = static_cast<int32_t>(blockLength);
    return crypto::crlib_control(cipher, crypto::CTRL_SET, crypto::CTRL_IV, iv, &length) == CRLIB_OK;
}

// Runs the cipher handle's operation over `n` bytes in place: no buffer
// from the library and no copies per packet. A length that is not whole
// blocks is refused.
bool RunCipher(CryptoHandle* cipher, uint8_t* data, size_t n) {
    if (n > size_t(INT32_MAX)) return false;
    return crypto::crlib_transform_in_place(cipher, data, static_cast<int32_t>(n)) == CRLIB_OK;
}

}  // namespace

// --- CpuWorkArea -------------------------------------------------------------

CpuWorkArea::CpuWorkArea() {
    if (!LzoReady()) {
        status_ = kLzoInitFailed;
        return;
    }
    const size_t workSize = std::max<size_t>(kMinWorkMemory, LZO1X_1_MEM_COMPRESS);
    buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    compressed_.reset(new (std::nothrow) uint8_t[kCompressedSize]);
    work_.reset(new (std::nothrow) uint8_t[workSize]);
    if (!buffer_ || !compressed_ || !work_) {
        std::fputs("out of memory\n", stdout);
        status_ = kOutOfMemory;
    }
}

CpuWorkArea::~CpuWorkArea() = default;

// --- Outer headers -------------------------------------------------------------

uint16_t NextIpIdentification(std::atomic<uint16_t>& counter) {
    for (;;) {
        uint16_t id = static_cast<uint16_t>(counter.fetch_add(1, std::memory_order_relaxed) + 1);
        if (id != 0) return id;
    }
}

uint16_t InternetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < length) sum += static_cast<uint32_t>(data[i] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

int BuildOuterHeaders(size_t udpLength, uint32_t source, uint32_t destination, std::atomic<uint16_t>& ids,
                      uint8_t out[kOuterIpHeaderSize]) {
    if (udpLength + kOuterIpHeaderSize > 0xFFFF) return INVALID_IP_LENGTH;
    out[0] = 0x45;
    out[1] = 0;
    StoreBe16(out + 2, static_cast<uint16_t>(udpLength + kOuterIpHeaderSize));
    StoreBe16(out + 4, NextIpIdentification(ids));
    StoreBe16(out + 6, 0x4000);  // don't fragment
    out[8] = 128;
    out[9] = 17;
    out[10] = out[11] = 0;
    std::memcpy(out + 12, &source, 4);
    std::memcpy(out + 16, &destination, 4);
    StoreBe16(out + 10, InternetChecksum(out, kOuterIpHeaderSize));
    return OK;
}

// --- Compression -------------------------------------------------------------------

bool LzoCompressPayload(CpuWorkArea& area, uint8_t* out, size_t length, size_t& outLength, const uint8_t* in) {
    if (area.status() != CpuWorkArea::kReady || length > area.size()) return false;
    lzo_uint produced = 0;
    if (lzo1x_1_compress(in, length, out, &produced, area.workMemory()) != LZO_E_OK) return false;
    if (produced >= length) return false;
    outLength = produced;
    return true;
}

// --- Payload transform -------------------------------------------------------------

int EncryptPayload(const SaState& sa, uint8_t* out, const uint8_t* data, size_t length, size_t& outLength,
                   int worker, uint16_t uncompressedLength) {
    CryptoHandle* mac = HandleOf(sa.hashHandles, worker);
    if (!mac || sa.icvLength == 0 || sa.icvLength > 64) return INVALID_HASHKEY_HANDLE;
    const size_t icv = sa.icvLength;

    out[0] = kTunnelPacketType;
    platform::storeLe16(out + 1, uncompressedLength);
    out[3] = 0;
    platform::storeLe32(out + 4, sa.spi);
    platform::storeLe32(out + 8, sa.sequence);
    uint8_t* body = out + kTunnelHeaderSize;

    size_t n = 0;
    if (CryptoHandle* cipher = HandleOf(sa.cipherHandles, worker)) {
        const size_t b = sa.blockLength;
        if (b == 0) return SET_IV_ERR;
        n = (length + 2 + b - 1) / b * b;
        if (kTunnelHeaderSize + n + icv > kTransformBufferSize) return BUFFER_NOT_ENOUGH;
        if (!SetSequenceIv(cipher, sa.blockLength, out + 8)) return SET_IV_ERR;
        const size_t pad = n - length - 2;
        std::memmove(body, data, length);
        std::memset(body + length, 0, pad);
        body[n - 2] = static_cast<uint8_t>(pad);
        body[n - 1] = kTunnelNextHeader;
        if (!RunCipher(cipher, body, n)) return ENCRYPT_ERR;
    } else {
        n = length + 2;
        if (kTunnelHeaderSize + n + icv > kTransformBufferSize) return BUFFER_NOT_ENOUGH;
        std::memmove(body, data, length);
        body[length] = 0;
        body[length + 1] = kTunnelNextHeader;
    }
    if (!ComputeIcv(mac, out, kTunnelHeaderSize + n, body + n, icv)) return ENCRYPT_HMAC_ERR;
    outLength = kTunnelHeaderSize + n + icv;
    return OK;
}

int DecryptPayload(const SaState& sa, uint8_t* payload, size_t length, uint8_t* inner, size_t& innerLength,
                   int worker) {
    CryptoHandle* mac = HandleOf(sa.hashHandles, worker);
    if (!mac || sa.icvLength == 0 || sa.icvLength > 64) return INVALID_HASHKEY_HANDLE;
    const size_t icv = sa.icvLength;
    CryptoHandle* cipher = HandleOf(sa.cipherHandles, worker);
    const size_t b = cipher ? sa.blockLength : 1;
    if (b == 0) return SET_IV_ERR;

    // Lengths first: nothing is computed over a payload that cannot hold a
    // header, a trailer and an ICV, or whose ciphertext is not whole blocks.
    if (length < kTunnelHeaderSize + 2 + icv) return BUFFER_NOT_ENOUGH;
    const size_t m = length - icv - kTunnelHeaderSize;
    if (cipher) {
        if (m > kMaxDecryptedLength || m < b || m % b != 0) return BUFFER_NOT_ENOUGH;
    } else if (length > kMaxDecryptedLength + kTunnelHeaderSize + 2) {
        return BUFFER_NOT_ENOUGH;
    }
    if ((payload[0] & 0x0F) != kTunnelPacketType) return INVALID_PAYLOAD_TYPE;

    uint8_t expected[64];
    if (!ComputeIcv(mac, payload, length - icv, expected, icv)) return ENCRYPT_HMAC_ERR;
    const bool authentic = CRYPTO_memcmp(expected, payload + length - icv, icv) == 0;
    if (!authentic) return AUTHENTICATE_ERR;

    uint8_t* body = payload + kTunnelHeaderSize;
    if (!cipher) {
        if (body[m - 1] != kTunnelNextHeader) return INVALID_NEXT_HEADER;
        if (body[m - 2] != 0) return INVALID_PAD_LEN;
        innerLength = m - 2;
        std::memcpy(inner, body, innerLength);
        return OK;
    }
    if (!SetSequenceIv(cipher, sa.blockLength, payload + 8)) return SET_IV_ERR;
    if (!RunCipher(cipher, body, m)) return AUTHENTICATE_ERR;
    if (body[m - 1] != kTunnelNextHeader) return INVALID_NEXT_HEADER;
    const size_t pad = body[m - 2];
    if (pad >= b || pad + 2 > m) return INVALID_PAD_LEN;
    for (size_t i = m - 2 - pad; i < m - 2; ++i)
        if (body[i] != 0) return INVALID_PAD_BYTE_CONTENT;
    innerLength = m - 2 - pad;
    std::memcpy(inner, body, innerLength);
    return OK;
}

// --- Frames --------------------------------------------------------------------------

int Encapsulate(const SaState& sa, CpuWorkArea& area, bool compress, PacketBuffer& packet, int worker,
                std::atomic<uint16_t>& ids) {
    if (area.status() != CpuWorkArea::kReady) return BUFFER_NOT_ENOUGH;
    uint8_t* frame = packet.block->frame;
    const size_t frameLength = packet.frameLength();
    if (frameLength < kEthernetHeaderSize + kOuterIpHeaderSize) return INVALID_IP_LENGTH;
    const uint8_t* ip = frame + kEthernetHeaderSize;
    const size_t total = LoadBe16(ip + 2);
    if (total < kOuterIpHeaderSize || total > frameLength - kEthernetHeaderSize) return INVALID_IP_LENGTH;

    const uint8_t* data = ip;
    size_t length = total;
    uint16_t uncompressed = 0;
    size_t packed = 0;
    if (compress && total >= kCompressFrom && LzoCompressPayload(area, area.compressed(), total, packed, ip)) {
        data = area.compressed();
        length = packed;
        uncompressed = static_cast<uint16_t>(total);
    }

    // Outer IPv4 and UDP headers, then the payload, built apart from the frame.
    uint8_t* out = area.buffer();
    constexpr size_t kHeaders = kOuterIpHeaderSize + kUdpHeaderSize;
    size_t payloadLength = 0;
    if (int r = EncryptPayload(sa, out + kHeaders, data, length, payloadLength, worker, uncompressed); r != OK)
        return r;
    if (payloadLength + kOuterHeadersSize > kMaxTunnelFrameIp) return ETHERNET_LONG_PAYLOAD;

    uint8_t* udp = out + kOuterIpHeaderSize;
    std::memcpy(udp, &sa.outerSourcePort, 2);
    std::memcpy(udp + 2, &sa.outerDestinationPort, 2);
    StoreBe16(udp + 4, static_cast<uint16_t>(payloadLength + kUdpHeaderSize));
    udp[6] = udp[7] = 0;
    if (int r = BuildOuterHeaders(payloadLength + kUdpHeaderSize, sa.outerSource, sa.outerDestination, ids, out);
        r != OK)
        return r;
    std::memcpy(frame + kEthernetHeaderSize, out, kHeaders + payloadLength);
    packet.block->length = static_cast<uint32_t>(payloadLength + kOuterHeadersSize);
    return OK;
}

uint16_t TunnelUncompressedLength(const PacketBuffer& packet) {
    if (packet.frameLength() < kOuterHeadersSize + 3) return 0;
    return platform::loadLe16(packet.block->frame + kOuterHeadersSize + 1);
}

int Decapsulate(CpuWorkArea& area, int worker, PacketBuffer& packet, const SaState& sa, bool compress,
                uint16_t uncompressedLength) {
    if (area.status() != CpuWorkArea::kReady) return BUFFER_NOT_ENOUGH;
    uint8_t* frame = packet.block->frame;
    const size_t frameLength = packet.block->length;
    if (frameLength > platform::kMaxFrameSize || frameLength < kOuterHeadersSize) return INVALID_IP_LENGTH;
    const uint8_t* ip = frame + kEthernetHeaderSize;
    // Only a plain 20-byte outer header is ours; its length and the UDP
    // length must both agree with what the kit delivered.
    if (ip[0] != 0x45) return INVALID_IP_LENGTH;
    const size_t ipTotal = LoadBe16(ip + 2);
    if (ipTotal + kEthernetHeaderSize != frameLength) return INVALID_IP_LENGTH;
    const size_t udpLength = LoadBe16(ip + kOuterIpHeaderSize + 4);
    if (udpLength + kOuterIpHeaderSize != ipTotal) return INVALID_UDP_LENGTH;

    // The payload is opened in the work area, so a failure leaves the frame as it came.
    const size_t payloadLength = frameLength - kOuterHeadersSize;
    uint8_t* payload = area.buffer();
    std::memcpy(payload, frame + kOuterHeadersSize, payloadLength);
    uint8_t* opened = area.buffer() + kTransformBufferSize;
    size_t openedLength = 0;
    if (int r = DecryptPayload(sa, payload, payloadLength, opened, openedLength, worker); r != OK) return r;
    if (openedLength > kMaxDecryptedLength) return INVALID_PAYLOAD_LENGTH;

    const uint8_t* inner = opened;
    size_t innerLength = openedLength;
    const size_t expected = uncompressedLength != 0 ? uncompressedLength : openedLength;
    if (expected != openedLength) {
        if (compress) {
            // The safe decompressor never writes past `expected` bytes; a
            // stream that fails or yields another length is refused.
            lzo_uint produced = expected;
            const int r = lzo1x_decompress_safe(opened, openedLength, area.compressed(), &produced, nullptr);
            if (r != LZO_E_OK || produced != expected) return INVALID_PAYLOAD_LENGTH;
            area.setLastDecompressed(produced);
            inner = area.compressed();
            innerLength = produced;
        } else {
            innerLength = std::min(expected, openedLength);
        }
    }
    if (innerLength > kMaxInnerPacket) return INVALID_PAYLOAD_LENGTH;

    // The inner packet, and zeros after it up to the largest one.
    std::memcpy(frame + kEthernetHeaderSize, inner, innerLength);
    std::memset(frame + kEthernetHeaderSize + innerLength, 0, kMaxInnerPacket - innerLength);
    packet.block->length = static_cast<uint32_t>(innerLength + kEthernetHeaderSize);
    return OK;
}

}  // namespace corvan::service
