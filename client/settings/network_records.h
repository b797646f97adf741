// The network-settings records a module keeps besides the zone and server
// tables of client/core/settings/zone_records.h (ZoneEntry, ServerEntry)
// and the engine configuration of common/engine_config.h: the version mark,
// the lock byte, and the two version-3 layouts only the module converter
// reads or writes. Each is a fixed byte image, integers little-endian and
// unaligned; token/network_places.h says where each one lives.
//
// ServerEntryV3 (32 bytes, sixteen at memory 1300; each carries its zone)
//    0  i32 user ID of the entry's zone
//    4  char[20] address as dotted decimal text, zero-terminated
//   24  u16 engine UDP port
//   26  reserved
//   27  flags: bit 0 server disabled, bit 1 zone not active, bits 4-6 zone
//       index 0-6 (7: no zone), bit 7 servers in table order
//   28  u16 word, 785 in an empty entry
//   30  u16 word, 784 as the 4->3 conversion writes it
//
// EngineConfigV3 (260 bytes): 5 u8 1, 18 u16 engine port (999), 24 u32
// virtual-IP network (10.252.0.0), 28 u32 mask (255.252.0.0), both first
// octet most significant; 96 and 112 char[16] text fields ("tovi"). Only
// 18, 24 and 28 are read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/core/settings/zone_records.h"
#include "common/engine_config.h"
#include "token/network_places.h"

namespace corvan::client::settings {

// An address is in use when it is neither 0 nor 255.255.255.255.
inline bool isAddressInUse(std::uint32_t address) {
    return address != 0 && address != 0xFFFFFFFFu;
}

// A server belongs to zone n (1-7) when its zone byte is n or the ASCII
// digit of n and its address is in use.
bool serverInZone(const ServerEntry& server, int zoneNumber);

// "a.b.c.d", four decimal fields of 0-255 and nothing else, as the address
// in network order (a in the lowest byte); nullopt for any other text.
std::optional<std::uint32_t> parseDottedAddress(std::string_view text);
// "a.b.c.d" of an address with the first octet most significant.
std::string hostOrderAddressText(std::uint32_t hostOrder);

struct ServerEntryV3 {
    static constexpr std::size_t kSize = token::kServerEntryV3Size;
    static constexpr std::size_t kAddressOffset = 4, kAddressSize = 20, kPortOffset = 24, kFlagsOffset = 27,
                                 kWord28Offset = 28, kWord30Offset = 30;
    static constexpr std::uint8_t kFlagDisabled = 0x01, kFlagZoneNotActive = 0x02, kFlagTableOrder = 0x80;
    static constexpr int kZoneIndexShift = 4, kNoZone = 7;
    static constexpr std::uint16_t kEmptyWord28 = 785, kWrittenWord30 = 784;

    std::array<std::uint8_t, kSize> bytes{};

    // Zero but the word at 28 (785): the entry an unused place holds.
    static ServerEntryV3 empty() {
        ServerEntryV3 e;
        e.setWord28(kEmptyWord28);
        return e;
    }

    std::int32_t userId() const { return static_cast<std::int32_t>(platform::loadLe32(bytes.data())); }
    // The text up to its terminator, at most 20 bytes.
    std::string addressText() const;
    std::uint16_t port() const { return platform::loadLe16(bytes.data() + kPortOffset); }
    std::uint8_t flags() const { return bytes[kFlagsOffset]; }
    int zoneIndex() const { return (flags() >> kZoneIndexShift) & 7; }
    std::uint16_t word28() const { return platform::loadLe16(bytes.data() + kWord28Offset); }
    std::uint16_t word30() const { return platform::loadLe16(bytes.data() + kWord30Offset); }

    void setUserId(std::int32_t id) { platform::storeLe32(bytes.data(), static_cast<std::uint32_t>(id)); }
    // At most 19 bytes, always terminated.
    void setAddressText(std::string_view text);
    void setPort(std::uint16_t port) { platform::storeLe16(bytes.data() + kPortOffset, port); }
    void setFlags(std::uint8_t flags) { bytes[kFlagsOffset] = flags; }
    void setWord28(std::uint16_t w) { platform::storeLe16(bytes.data() + kWord28Offset, w); }
    void setWord30(std::uint16_t w) { platform::storeLe16(bytes.data() + kWord30Offset, w); }

    friend bool operator==(const ServerEntryV3&, const ServerEntryV3&) = default;
};
static_assert(sizeof(ServerEntryV3) == ServerEntryV3::kSize);

class EngineConfigV3 {
public:
    static constexpr std::size_t kSize = token::kEngineConfigV3Size;
    static constexpr std::size_t kPortOffset = 18, kPoolNetworkOffset = 24, kPoolMaskOffset = 28,
                                 kText1Offset = 96, kText2Offset = 112, kTextSize = 16;

    // The record with its defaults.
    EngineConfigV3();

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }

    std::uint16_t port() const { return platform::loadLe16(bytes_.data() + kPortOffset); }
    std::uint32_t poolNetwork() const { return platform::loadLe32(bytes_.data() + kPoolNetworkOffset); }
    std::uint32_t poolMask() const { return platform::loadLe32(bytes_.data() + kPoolMaskOffset); }

private:
    std::array<std::uint8_t, kSize> bytes_{};
};
static_assert(sizeof(EngineConfigV3) == EngineConfigV3::kSize);

// The version-4 engine configuration the 3->4 conversion writes: the
// defaults, with the port, network and mask of the version-3 record.
common::EngineConfig engineConfigFromV3(const EngineConfigV3& v3);

// "G4" and two zero bytes on a version-4 module; anything else is version 3.
struct ModuleVersionMark {
    static constexpr std::size_t kSize = token::kVersionMarkSize;
    std::array<std::uint8_t, kSize> bytes{};

    static ModuleVersionMark version4() { return {{'G', '4', 0, 0}}; }
    static ModuleVersionMark cleared() { return {}; }
    // Compared as a zero-terminated string: "G4" then a zero byte.
    bool isVersion4() const { return bytes[0] == 'G' && bytes[1] == '4' && bytes[2] == 0; }
};

// 1 locks the network settings for the module's user; 0 leaves them open.
struct ModuleLockByte {
    static constexpr std::uint8_t kUnlocked = 0, kLocked = 1;
    std::uint8_t value = kUnlocked;
};

}  // namespace corvan::client::settings
