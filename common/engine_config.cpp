#include "common/engine_config.h"

#include <algorithm>
#include <cassert>

namespace corvan::common {

EngineConfig::EngineConfig(std::string_view defaultText) {
    setU16At(kPortOffset, kDefaultPort);
    setU32At(kPoolNetworkOffset, kDefaultPoolNetwork);
    setU32At(kPoolMaskOffset, kDefaultPoolMask);
    const std::size_t n = std::min(defaultText.size(), kTextSize);
    std::copy_n(defaultText.data(), n, bytes_.begin() + kText1Offset);
    std::copy_n(defaultText.data(), n, bytes_.begin() + kText2Offset);
}

std::uint16_t EngineConfig::u16At(std::size_t offset) const {
    assert(offset + 2 <= kSize);
    return static_cast<std::uint16_t>(bytes_[offset] | (bytes_[offset + 1] << 8));
}

std::uint32_t EngineConfig::u32At(std::size_t offset) const {
    assert(offset + 4 <= kSize);
    return std::uint32_t{bytes_[offset]} | (std::uint32_t{bytes_[offset + 1]} << 8) |
           (std::uint32_t{bytes_[offset + 2]} << 16) | (std::uint32_t{bytes_[offset + 3]} << 24);
}

void EngineConfig::setU16At(std::size_t offset, std::uint16_t value) {
    assert(offset + 2 <= kSize);
    bytes_[offset] = static_cast<std::uint8_t>(value);
    bytes_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

void EngineConfig::setU32At(std::size_t offset, std::uint32_t value) {
    assert(offset + 4 <= kSize);
    for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace corvan::common
