// The one reader of the configuration file corvan.conf, shared by every
// subsystem; each keeps its own typed settings built from it.
//
// Grammar, the same for every section:
//   - UTF-8, with or without a byte-order mark; LF or CR LF line ends;
//   - "[section]" opens a section; names of sections and keys are
//     case-insensitive;
//   - "key = value": the value is everything after the first "=", with the
//     blanks around it trimmed. ";" and "#" inside a value are part of it
//     (the shipped envelope password ends in ";"). A value in double quotes
//     keeps the blanks at its ends;
//   - ";" and "#" start a comment only at the start of a line;
//   - a key given twice keeps its last value.
// A line that is none of these, a key outside any section or text that is
// not UTF-8 makes the file malformed: loading fails with the file and line.
//
// The file holds secrets. It should be owned by root (or the user running
// the program) and not readable by others (mode 0640, group: the instance's
// lock group); otherwise loading warns once per file on standard error. The
// reader wipes every buffer that held the file's text or a value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secure_buffer.h"

namespace corvan::common {

// What went wrong, naming the file and, where one is involved, the line or
// the section and key.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Settings {
public:
    // No file: every lookup finds nothing.
    Settings() = default;

    // Reads a file; throws SettingsError when it cannot be read or is
    // malformed.
    static Settings load(const std::filesystem::path& file);
    // The file named by platform::Paths::configFile() (CORVAN_CONF).
    static Settings loadDefault();
    // Reads a text already in memory; `source` names it in messages.
    static Settings parse(std::string_view text, const std::string& source = "configuration text");

    // The value of a key (possibly empty), nullopt when the section or key
    // is absent.
    std::optional<platform::SecretString> get(std::string_view section, std::string_view key) const;
    // A value that must be there and not be empty; throws SettingsError
    // naming the file, section and key otherwise.
    platform::SecretString require(std::string_view section, std::string_view key) const;
    bool has(std::string_view section, std::string_view key) const;

    // The file (or text) the settings came from.
    const std::string& source() const { return source_; }
    // The warnings about the file's owner and mode found while loading.
    const std::vector<std::string>& warnings() const { return warnings_; }

private:
    std::string source_ = "no configuration file";
    std::vector<std::string> warnings_;
    // Lower-cased section -> lower-cased key -> value.
    std::map<std::string, std::map<std::string, platform::SecretString>, std::less<>> values_;
};

// Reads a value of hex digits (either case, nothing else) into exactly
// out.size() bytes; false, with `out` wiped, for any other text. For keys
// and constants the typed settings hold.
bool parseHexValue(std::string_view text, std::span<std::uint8_t> out);

// The warnings for a file that holds secrets: readable or writable by
// others, or owned by someone other than root and the running user. Empty
// when the file is fine or cannot be examined.
std::vector<std::string> secretFileWarnings(const std::filesystem::path& file);

}  // namespace corvan::common
