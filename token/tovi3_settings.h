// The Tovi3 library's settings: the values host and token must share. They
// come from the [Tovi3] section of corvan.conf (etc/corvan.conf ships the
// defaults); the code holds none of them.
//
//   SecureMessagingKey       64 hex digits: the 32-byte key the tokens were
//                            issued with (no default; without it secure
//                            messaging cannot start and opening a token
//                            fails with 4126)
//   IdentificationConstant   8 ASCII characters that the token echoes in the
//                            mutual authentication (no default; required)
//   PinChangeFactoryValue    7 lower-case ASCII letters: the factory value of
//                            the PIN-change reference that a user-PIN verify
//                            replaces with fresh random reference data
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

    ~Tovi3Settings();
};

// A copy of the process's settings, and their replacement.
Tovi3Settings Tovi3GetSettings();
void Tovi3SetSettings(const Tovi3Settings& settings);

// Reads the [Tovi3] section of an ini text. Keys it does not know are
// ignored; a value of the wrong form leaves its setting unset and makes the
// result false.
bool Tovi3ParseSettings(const std::string& iniText, Tovi3Settings& settings);
// Reads a file and installs what it holds; false when it cannot be read or
// a value is malformed (nothing is installed then).
bool Tovi3LoadSettings(const std::string& path);

}  // namespace corvan::token
