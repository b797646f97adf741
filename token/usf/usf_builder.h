// Builds a complete User Security File in one step: header, salt, key
// values and serial encrypted under the PIN, the zone record, the server
// table, the module name, the PIN rules, the forced-PIN-change flag and the
// module setting area (EngineConfig). The set-up tool corvan-usf and tests
// use it; the network-settings dialog writes the same areas through
// LoginTypeUSF.
//
// The file is built beside its final name under a temporary name and
// renamed into place once it opened and checked, so a failed build never
// leaves a half-written file under the final name.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "token/memory_map.h"
#include "token/usf/login_type_usf.h"

namespace corvan::token {

struct UsfContents {
    std::array<std::uint8_t, 16> keyValue2{};
    std::array<std::uint8_t, 16> keyValue3{};
    // Bytes 12..15 are what GetModuleSerial shows after "ML".
    std::array<std::uint8_t, 16> serial{};
    std::array<std::uint8_t, 64> salt{};
    std::array<std::uint8_t, kZoneEntrySize> zoneRecord{};
    std::array<std::uint8_t, kServerTableSize> serverTable{};
    std::array<std::uint8_t, kEngineConfigSize> engineConfig{};
    // The PIN rules a PIN change checks; all zero means none. Written always,
    // so that a built file never shows the scrambled bytes of an empty field.
    std::array<std::uint8_t, LoginTypeUSF::kPinPolicySize> pinPolicy{};
    // The forced-PIN-change flag (1: the next login asks for a new PIN).
    std::uint8_t forcePinChange = 0;
    std::string moduleName;  // at most 8 characters
};

// Writes `path` (replacing a file there) under `pin`. False with `error`
// set on failure. The algorithm library must be initialised.
bool buildUsf(const std::filesystem::path& path, std::string_view pin, const UsfContents& contents,
              std::string& error);

}  // namespace corvan::token
