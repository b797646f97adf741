// The setting that names the system's ANSI code page: the single-byte code
// page in which stored policy texts and service names are converted.
//
//   CORVAN_ANSI_CODEPAGE         overrides everything (tests, the demo)
//   [general] ansi_codepage      in corvan.conf (the file Paths names)
//   windows-1252                 when neither gives a value
//
// Read afresh on each call, so a changed environment or file is seen by the
// next object that asks.
#pragma once

#include <filesystem>
#include <string>

namespace corvan::policy {

// The configured code page's iconv name.
std::string configuredAnsiCodePage();

// The code page a configuration file names, or the default when there is
// no such file or it gives none (the environment is not looked at). A file
// that cannot be read or is malformed throws common::SettingsError.
std::string ansiCodePageFrom(const std::filesystem::path& configFile);

}  // namespace corvan::policy
