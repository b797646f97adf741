// MD5 after RFC 1321.
#include "crypto/md5_checksum.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/byte_order.h"

namespace corvan::crypto {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}


// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

CMD5Checksum::CMD5Checksum()
    : buffer_{}, bitCount_{0, 0}, state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

CMD5Checksum::~CMD5Checksum() {
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    OPENSSL_cleanse(state_, sizeof state_);
}

void CMD5Checksum::compress(const std::uint8_t* block) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = platform::loadLe32(block + 4 * i);
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        switch (i / 16) {
            case 0:
                f = (b & c) | (~b & d);
                g = i;
                break;
            case 1:
                f = (d & b) | (~d & c);
                g = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
                break;
        }
        const std::uint32_t next = b + rotl(a + f + kT[i] + x[g], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    OPENSSL_cleanse(x, sizeof x);
}

void CMD5Checksum::update(const std::uint8_t* data, std::uint32_t length) {
    std::uint32_t used = (bitCount_[0] >> 3) & 0x3F;
    const std::uint32_t bits = length << 3;
    bitCount_[0] += bits;
    if (bitCount_[0] < bits) ++bitCount_[1];
    bitCount_[1] += length >> 29;

    if (used != 0) {
        const std::uint32_t room = 64 - used;
        if (length < room) {
            std::memcpy(buffer_ + used, data, length);
            return;
        }
        std::memcpy(buffer_ + used, data, room);
        compress(buffer_);
        data += room;
        length -= room;
    }
    for (; length >= 64; data += 64, length -= 64) compress(data);
    if (length != 0) std::memcpy(buffer_, data, length);
}

void CMD5Checksum::finish(std::uint8_t* out) {
    std::uint8_t count[8];
    platform::storeLe32(count, bitCount_[0]);
    platform::storeLe32(count + 4, bitCount_[1]);
    const std::uint32_t used = (bitCount_[0] >> 3) & 0x3F;
    const std::uint32_t padLength = (used < 56) ? (56 - used) : (120 - used);
    static constexpr std::uint8_t kPadding[64] = {0x80};
    update(kPadding, padLength);
    update(count, 8);
    for (int i = 0; i < 4; ++i) platform::storeLe32(out + 4 * i, state_[i]);
}

void md5_digest(const std::uint8_t* data, std::int32_t length, std::uint8_t* out) {
    CMD5Checksum md5;
    if (length > 0) md5.update(data, static_cast<std::uint32_t>(length));
    md5.finish(out);
}

}  // namespace corvan::crypto
