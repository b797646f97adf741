// The setting that names the system's ANSI code page: the single-byte code
// page in which stored policy texts, service names and the tokens' module
// names are converted. The one reader of it, for policies and tokens alike:
//
//   [general] ansi_codepage      in corvan.conf (the file Paths names)
//   CORVAN_ANSI_CODEPAGE         overrides the file (tests, the demo)
//   windows-1252                 when neither gives a value
//
// Read afresh on each call, so a changed environment or file is seen by the
// next object that asks.
#pragma once

#include <filesystem>
#include <string>

namespace corvan::common {

// The code page when no setting names another.
inline constexpr const char* kDefaultAnsiCodePage = "WINDOWS-1252";

// The configured code page's iconv name.
std::string configuredAnsiCodePage();

// The code page a configuration file names, or the default when there is
// no such file or it gives none (the environment is not looked at). A file
// that cannot be read or is malformed throws SettingsError.
std::string ansiCodePageFrom(const std::filesystem::path& configFile);

}  // namespace corvan::common
