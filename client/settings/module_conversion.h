// The two conversions of a module's network settings between the version-3
// layout (one table of sixteen ServerEntryV3, each carrying its zone) and
// the version-4 layout (seven ZoneEntry, sixteen ServerEntry), as pure
// functions over the tables' bytes. The token steps around them (version
// mark, engine configuration, lock byte) belong to the converter.
//
// 3->4: each version-3 entry whose address text is a usable address keeps
// its position as a server of zone m + 1 (m: its zone index; 7 gives zone
// number 8, which no zone matches). The first entry of each zone index at
// or above the last one created creates that zone: "<product> Zone<n>",
// the entry's user ID, active when the entry's zone-not-active bit is
// clear, random order when its table-order bit is clear. A zone index that
// goes down creates no zone; its servers keep their zone number.
//
// 4->3: zone after zone (user ID above 99 only), each zone's usable servers
// in table order, packed from entry 0; servers of no such zone are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "token/memory_map.h"
#include "token/network_places.h"

namespace corvan::client::settings {

using ZoneTableBytes = std::array<std::uint8_t, token::kZoneTableSize>;          // 224
using ServerTableBytes = std::array<std::uint8_t, token::kServerTableSize>;      // 320
using ServerTableV3Bytes = std::array<std::uint8_t, token::kServerTableV3Size>;  // 512

struct Version4Tables {
    ZoneTableBytes zones{};
    ServerTableBytes servers{};
};

// The server port the 3->4 conversion gives every server.
inline constexpr std::uint16_t kConvertedServerPort = 792;
// A zone is carried into version 3 only with a user ID above this.
inline constexpr std::int32_t kHighestSkippedUserId = 99;

// Sixteen empty version-3 entries (785 at offset 28 of each).
ServerTableV3Bytes emptyServerTableV3();

// nullopt when no entry has a usable address: nothing to convert.
std::optional<Version4Tables> convert3To4(const ServerTableV3Bytes& v3,
                                          std::string_view productName = "Corvan");

ServerTableV3Bytes convert4To3(const ZoneTableBytes& zones, const ServerTableBytes& servers);

}  // namespace corvan::client::settings
