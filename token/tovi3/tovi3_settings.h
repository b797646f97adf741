// The Tovi3 library's settings: the values host and token must share. They
// come from the [tovi3] section of the configuration file corvan.conf
// (platform::Paths::configFile(); etc/corvan.conf ships the defaults), read
// through the one reader (common/settings.h) on first use unless a program
// or test installs its own.
//
//   sm_key                    64 hex digits: the 32-byte key the tokens were
//                             issued with (no default; without it secure
//                             messaging cannot start and opening a token
//                             fails with 4126)
//   identification_constant   8 printable ASCII characters that the token
//                             echoes in the mutual authentication (no
//                             default; required)
//   pin_change_factory_value  7 lower-case ASCII letters: the factory value of
//                             the PIN-change reference that a user-PIN verify
//                             replaces with fresh random reference data
//                             (etc/corvan.conf ships the tokens' factory
//                             value; without it the reference is not renewed)
//
// Secrets are never logged; their holders wipe them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvan::token {

struct Tovi3Settings {
    std::vector<uint8_t> smKey;                            // empty when not configured
    std::optional<std::array<uint8_t, 8>> identification;  // the 8 ASCII bytes
    std::optional<std::array<uint8_t, 8>> factoryValue;    // seven letters and a zero byte

    Tovi3Settings();  // nothing configured: no key, no constant, no factory value
    Tovi3Settings(const Tovi3Settings&) = default;
    Tovi3Settings& operator=(const Tovi3Settings&) = default;
    ~Tovi3Settings();
};

// A copy of the process's settings (loaded from the configuration file on
// first use), and their replacement.
Tovi3Settings Tovi3GetSettings();
void Tovi3SetSettings(const Tovi3Settings& settings);

// Reads the [tovi3] section of an ini text over `settings`. A text that is
// not well formed changes nothing and makes the result false. Keys it does
// not know are ignored; an empty value unsets its setting; a value of the wrong
// form leaves its setting as it was and makes the result false.
bool Tovi3ParseSettings(const std::string& iniText, Tovi3Settings& settings);
// Reads a file and installs what it holds; false when it cannot be read or
// a value is malformed (nothing is installed then).
bool Tovi3LoadSettings(const std::string& path);

}  // namespace corvan::token
