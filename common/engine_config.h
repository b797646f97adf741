// EngineConfig: the 192-byte engine configuration block kept in module
// memory (identifier 4096). Numbers are stored little-endian in host byte
// order as the block has always been written; the block is moved whole
// between memory and the module.
//
// Layout (offsets in bytes):
//   10 u16, 12 u32, 16 u16  values the service reads
//   18 u16                  UDP port of the security protocol (default 999)
//   84 u32                  virtual-IP network, first octet most significant (10.252.0.0)
//   88 u32                  virtual-IP mask (255.252.0.0)
//   92 u32 x 7              PAT server addresses
//   124 u32 x 7             values the service reads
//   156 char[16], 172 char[16]  text fields ("tovi" each, zero-filled)
// Every other byte is reserved and zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvan::common {

class EngineConfig {
public:
    static constexpr std::size_t kSize = 192;
    static constexpr std::size_t kPortOffset = 18;
    static constexpr std::size_t kPoolNetworkOffset = 84;
    static constexpr std::size_t kPoolMaskOffset = 88;
    static constexpr std::size_t kPatServersOffset = 92;
    static constexpr int kPatServerCount = 7;
    static constexpr std::size_t kText1Offset = 156;
    static constexpr std::size_t kText2Offset = 172;
    static constexpr std::size_t kTextSize = 16;

    static constexpr std::uint16_t kDefaultPort = 999;
    static constexpr std::uint32_t kDefaultPoolNetwork = 0x0AFC0000u;  // 10.252.0.0
    static constexpr std::uint32_t kDefaultPoolMask = 0xFFFC0000u;     // 255.252.0.0
    static constexpr std::string_view kDefaultText = "tovi";

    // The block with its initial values. The two text fields take
    // `defaultText` (at most 16 bytes are kept), "tovi" unless the
    // installation configures another. Bytes the block leaves reserved are 0.
    explicit EngineConfig(std::string_view defaultText = kDefaultText);

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return kSize; }

    std::uint16_t u16At(std::size_t offset) const;
    std::uint32_t u32At(std::size_t offset) const;
    void setU16At(std::size_t offset, std::uint16_t value);
    void setU32At(std::size_t offset, std::uint32_t value);

    std::uint16_t port() const { return u16At(kPortOffset); }
    void setPort(std::uint16_t port) { setU16At(kPortOffset, port); }
    std::uint32_t poolNetwork() const { return u32At(kPoolNetworkOffset); }
    std::uint32_t poolMask() const { return u32At(kPoolMaskOffset); }

private:
    std::array<std::uint8_t, kSize> bytes_{};
};

static_assert(sizeof(EngineConfig) == EngineConfig::kSize);

}  // namespace corvan::common
