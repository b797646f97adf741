// Writing and removing the console unit (the console's -i and -d):
//
//   install: stop the console unit, remove its old file, write the new one,
//            "systemctl daemon-reload"
//   remove:  stop the console unit, remove its file, "systemctl daemon-reload"
//
// A stop that fails (a unit that is not loaded, on a first install) is
// reported and the work goes on; a reload that fails fails the whole step,
// since systemd would go on with the stale unit. Without systemd nothing is
// stopped or reloaded and the file work is done. systemctl runs through the
// control's runner, the one the service's own -i and -d use, which tests
// replace.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/systemd_unit.h"

namespace corvan::client::entry {

struct ConsoleUnitControl {
    platform::CommandRunner runner = platform::runCommand;
    std::filesystem::path runDir = platform::systemdRunDirectory();
    std::function<void(const std::string&)> info;   // one line each
    std::function<void(const std::string&)> error;
};

// True when the unit file was written and, where systemd runs, reloaded.
bool InstallConsoleUnit(const std::filesystem::path& dir, const platform::ServiceUnit& unit,
                        const ConsoleUnitControl& control);

// True when a unit file was there, is gone and, where systemd runs, systemd
// reloaded.
bool RemoveConsoleUnit(const std::filesystem::path& dir, const std::string& name, const ConsoleUnitControl& control);

}  // namespace corvan::client::entry
