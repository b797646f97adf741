// The installation's saved-PIN key: `[client] saved_pin_key` of corvan.conf,
// 32 bytes written as 64 hex digits. The console, the login dialog and the
// PIN dialog all read it here. The key is a secret: it is never logged, and
// the text it was parsed from is wiped by the settings reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/settings.h"

namespace corvan::client::settings {

using SavedPinKey = std::array<std::uint8_t, 32>;

// What a front end shows when a saved PIN exists but no key is configured.
inline constexpr const char* kMsgNoSavedPinKey =
    "No saved-PIN key is configured ([client] saved_pin_key); the saved PIN cannot be used.";

// The key from `settings`, or nullopt when the value is missing or empty.
// A value that is not 64 hex digits also gives nullopt, and `error` (when
// given) says so without quoting the value.
std::optional<SavedPinKey> readSavedPinKey(const common::Settings& settings, std::string* error = nullptr);

// The key from the installation's corvan.conf (common::Settings::loadDefault);
// nullopt when the file cannot be read or holds no valid key, with `error` set
// for a file that cannot be read or a malformed value.
std::optional<SavedPinKey> loadSavedPinKey(std::string* error = nullptr);

}  // namespace corvan::client::settings
