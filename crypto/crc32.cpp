// Table-driven reflected CRC-32 without final inversion.
#include "crypto/crc32.h"

#include <array>

namespace corvan::crypto {
namespace {

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

}  // namespace

std::uint32_t crc32_update(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) reg = kTable[(reg ^ data[i]) & 0xFFu] ^ (reg >> 8);
    return reg;
}

}  // namespace corvan::crypto
