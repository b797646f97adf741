// The fixed values the Tovi2 library shares with every token of the family:
// the memory access key (16 lower-case letters), the handshake constant and
// the driver key (16 bytes each). They are secrets and live in the
// configuration file, never in the code:
//
//   [tovi2]
//   ; 16 lower-case ASCII letters
//   AccessKey = abcdefghijklmnop
//   ; 32 hex digits each
//   HandshakeConstant = 00112233...
//   DriverKey = 00112233...
//
// The file is the platform's configuration file (platform/paths.h), read
// through the one reader (common/settings.h): keys are case-insensitive and
// a ";" after a value is part of it.
// A process (or a test) may install the values directly instead.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvan::token {

struct Tovi2Settings {
    std::array<uint8_t, 16> accessKey{};
    std::array<uint8_t, 16> handshakeConstant{};
    std::array<uint8_t, 16> driverKey{};

    Tovi2Settings() = default;
    Tovi2Settings(const Tovi2Settings&) = default;
    Tovi2Settings& operator=(const Tovi2Settings&) = default;
    ~Tovi2Settings();
};

// Reads the [tovi2] section of a configuration file; nullopt when the file
// cannot be read or a value is missing or malformed.
std::optional<Tovi2Settings> Tovi2ReadSettings(const std::filesystem::path& file);
std::filesystem::path Tovi2ConfigPath();

// The process's values: the installed ones, else those of the configuration
// file (read once). nullopt when neither is available.
std::optional<Tovi2Settings> Tovi2CurrentSettings();
// Installs values for the process (null goes back to the configuration file).
void Tovi2InstallSettings(const Tovi2Settings* settings);

}  // namespace corvan::token
