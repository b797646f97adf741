// CRC-32 as the User Security File, the record container and Tovi3 secure
// messaging compute it: the reflected IEEE 802.3 table (polynomial
// 0xEDB88320), register started at 0xFFFFFFFF, and the register returned
// WITHOUT the final inversion. The result is therefore the bitwise
// complement of the usual (zlib) CRC-32 of the same bytes; over no bytes it
// is 0xFFFFFFFF. Stored files and the token protocol depend on this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvan::crypto {

inline constexpr std::uint32_t kCrc32Start = 0xFFFFFFFFu;

// Continues a running register over more bytes. Start with kCrc32Start;
// the register after the last call is the checksum.
std::uint32_t crc32_update(std::uint32_t reg, const std::uint8_t* data, std::size_t length);

// The checksum of one buffer.
inline std::uint32_t crc32(const std::uint8_t* data, std::size_t length) {
    return crc32_update(kCrc32Start, data, length);
}
inline std::uint32_t crc32(std::span<const std::uint8_t> data) {
    return crc32(data.data(), data.size());
}

}  // namespace corvan::crypto
