// Installing and removing the service's systemd unit (-i, -d), the Linux
// form of replacing and deleting a Windows service:
//
//   install: stop the console unit that depends on the service, stop the
//            service, remove the old unit file; then up to kInstallTries
//            tries of: write the unit, "systemctl daemon-reload",
//            "systemctl enable" (start at boot). A try ends at its first
//            failing step; the next try starts again with the write.
//   remove:  stop the console unit and the service, "systemctl disable",
//            remove the unit file, "systemctl daemon-reload".
// A stop that fails (a unit that is not loaded, on a first install) is
// logged and the work goes on. Without systemd nothing is stopped, reloaded,
// enabled or disabled: each says so once, and the file work is done.
// Every step logs one line. systemctl runs through the control's runner,
// which tests replace.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/systemd_unit.h"

namespace corvan::service {

inline constexpr int kInstallTries = 10;

struct UnitControl {
    platform::CommandRunner runner = platform::runCommand;
    std::filesystem::path runDir = platform::systemdRunDirectory();
    std::function<void(const std::string&)> log;  // one line, without its end
};

// True when the unit file was written and, where systemd runs, loaded and
// enabled.
bool InstallUnit(const std::filesystem::path& dir, const platform::ServiceUnit& unit, const std::string& consoleUnit,
                 const UnitControl& control);

// True unless the unit file could not be removed or systemd failed to
// disable the unit. Removing what is not there is no failure.
bool RemoveUnit(const std::filesystem::path& dir, const std::string& name, const std::string& consoleUnit,
                const UnitControl& control);

}  // namespace corvan::service
