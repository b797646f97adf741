// Starting the client when the user logs on: an XDG autostart entry
// "<instance>-client.desktop" in $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart) whose Exec line runs the program.
//
// The program's path goes into Exec as one quoted argument by the Desktop
// Entry rules: inside double quotes a '"', '`', '$' and '\' get a backslash;
// then the value is escaped as every string value is ('\' doubled, newline,
// tab and carriage return as \n, \t, \r), so one backslash in a path becomes
// four in the file; '%' is doubled, as Exec reads '%' as a field code.
// The entry is written to a temporary file in the folder and renamed into
// place, so a reader sees the old entry or the new one, never half of one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvan::client::settings {

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart; empty when
// neither variable is set.
std::filesystem::path autostartFolder();
// "<instance>-client.desktop".
std::string autostartEntryName();

// The Exec value that runs `programPath` with no arguments; nullopt for a
// path the format cannot carry (not UTF-8, or a control character other
// than newline, tab and carriage return).
std::optional<std::string> desktopExecValue(const std::string& programPath);
// The whole entry; nullopt as above.
std::optional<std::string> autostartEntryText(const std::string& programPath);

// Writes the entry for `programPath` into `folder` (created when missing).
// False with `error` set when the path cannot be carried or the file cannot
// be written; an earlier entry then stays as it was.
bool writeAutostartEntry(const std::filesystem::path& folder, const std::string& programPath,
                         std::string& error);
// Removes the entry; an absent entry is no error. False with `error` set
// when the file exists and cannot be removed.
bool removeAutostartEntry(const std::filesystem::path& folder, std::string& error);

}  // namespace corvan::client::settings
