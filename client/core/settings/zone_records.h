// The network-settings records the session reads from a module: the zone
// table (7 ZoneEntry records of 32 bytes at memory 3841) and the server
// table (16 ServerEntry records of 20 bytes at memory 1300), and ZoneItem,
// the session's in-memory record of one zone.
//
// ZoneEntry                          ServerEntry
//   0  zone number (1..7)              0  zone: its number, binary or as an ASCII digit
//   1  name, 26 bytes                  1  ports (copied unchanged)
//  27  user ID, i32 LE (0: empty)      4  IPv4 address, network order
//  31  flags: bit 0 active,            8  engine UDP port, u16 LE (0: the module's)
//      bit 7 random server order      10  ports (copied unchanged)
//                                     14  disabled (non-zero)
//                                     15  ports (copied unchanged)
//
// ZoneEntryWriter writes what ZoneEntry reads; ServerEntry's setters also
// fill the server port (offset 10) and the word at offset 12 that the
// module converter carries between the layouts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/byte_order.h"
#include "token/memory_map.h"

namespace corvan::client::settings {

// A read-only view of one 32-byte zone record.
class ZoneEntry {
public:
    static constexpr std::size_t kSize = token::kZoneEntrySize;
    static constexpr std::size_t kNameOffset = 1, kNameSize = 26, kUserIdOffset = 27, kFlagsOffset = 31;
    static constexpr std::uint8_t kFlagActive = 0x01, kFlagRandomOrder = 0x80;

    explicit ZoneEntry(const std::uint8_t* record) : p_(record) {}
    std::uint8_t number() const { return p_[0]; }
    const std::uint8_t* name() const { return p_ + kNameOffset; }
    std::int32_t userId() const { return static_cast<std::int32_t>(platform::loadLe32(p_ + kUserIdOffset)); }
    std::uint8_t flags() const { return p_[kFlagsOffset]; }
    // The name's bytes up to the first zero, at most 26 (a full-length name
    // has no terminator).
    std::string nameText() const {
        const char* name = reinterpret_cast<const char*>(p_ + kNameOffset);
        return std::string(name, strnlen(name, kNameSize));
    }

private:
    const std::uint8_t* p_;
};
static_assert(ZoneEntry::kFlagsOffset + 1 == ZoneEntry::kSize);

// The writing side of one 32-byte zone record (what ZoneEntry reads).
class ZoneEntryWriter {
public:
    explicit ZoneEntryWriter(std::uint8_t* record) : p_(record) {}
    void clear() { std::memset(p_, 0, ZoneEntry::kSize); }
    void setNumber(std::uint8_t number) { p_[0] = number; }
    // UTF-8 bytes, zero-filled; a longer name is cut after its last whole
    // character within 26 bytes.
    void setName(std::string_view utf8) {
        std::size_t n = std::min(utf8.size(), ZoneEntry::kNameSize);
        if (n < utf8.size())
            while (n > 0 && (static_cast<std::uint8_t>(utf8[n]) & 0xC0) == 0x80) --n;
        std::memset(p_ + ZoneEntry::kNameOffset, 0, ZoneEntry::kNameSize);
        std::memcpy(p_ + ZoneEntry::kNameOffset, utf8.data(), n);
    }
    void setUserId(std::int32_t id) {
        platform::storeLe32(p_ + ZoneEntry::kUserIdOffset, static_cast<std::uint32_t>(id));
    }
    void setFlags(std::uint8_t flags) { p_[ZoneEntry::kFlagsOffset] = flags; }

private:
    std::uint8_t* p_;
};

// One 20-byte server record, kept whole.
struct ServerEntry {
    static constexpr std::size_t kSize = token::kServerEntrySize;
    static constexpr std::size_t kAddressOffset = 4, kPortOffset = 8, kDisabledOffset = 14;

    std::array<std::uint8_t, kSize> bytes{};

    // A new record: zone "0" as an ASCII digit, disabled, all else 0.
    static ServerEntry fresh() {
        ServerEntry e;
        e.bytes[0] = '0';
        e.bytes[kDisabledOffset] = 1;
        return e;
    }
    static constexpr std::size_t kServerPortOffset = 10, kWordOffset = 12;

    std::uint8_t zone() const { return bytes[0]; }
    std::uint32_t address() const { return platform::loadLe32(bytes.data() + kAddressOffset); }  // network order
    std::uint16_t port() const {
        return static_cast<std::uint16_t>(bytes[kPortOffset] | bytes[kPortOffset + 1] << 8);
    }
    bool disabled() const { return bytes[kDisabledOffset] != 0; }
    std::uint16_t serverPort() const { return platform::loadLe16(bytes.data() + kServerPortOffset); }
    std::uint16_t word() const { return platform::loadLe16(bytes.data() + kWordOffset); }

    void setZone(std::uint8_t zone) { bytes[0] = zone; }
    void setAddress(std::uint32_t networkOrder) {
        platform::storeLe32(bytes.data() + kAddressOffset, networkOrder);
    }
    void setPort(std::uint16_t port) { platform::storeLe16(bytes.data() + kPortOffset, port); }
    void setServerPort(std::uint16_t port) { platform::storeLe16(bytes.data() + kServerPortOffset, port); }
    void setWord(std::uint16_t word) { platform::storeLe16(bytes.data() + kWordOffset, word); }
    void setDisabled(std::uint8_t disabled) { bytes[kDisabledOffset] = disabled; }

    friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};
static_assert(sizeof(ServerEntry) == ServerEntry::kSize);

inline constexpr int kServersPerTable = token::kServerTableEntries;  // 16
inline constexpr int kZonesPerTable = token::kZoneTableEntries;      // 7

// One zone in memory. A new record is all 0 except the user ID.
struct ZoneItem {
    static constexpr std::size_t kNameSize = ZoneEntry::kNameSize;

    int zoneNumber = 0;
    int serverCount = 0;
    std::array<std::uint8_t, 32> key{};
    int userId = 101;
    std::uint8_t keyChanged = 0;
    std::uint8_t active = 0;
    std::uint8_t randomOrder = 0;
    std::array<char, kNameSize> name{};
    std::uint8_t inUse = 0;

    // The name up to its first zero byte.
    std::string nameText() const { return std::string(name.data(), strnlen(name.data(), name.size())); }
};

}  // namespace corvan::client::settings
