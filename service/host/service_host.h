// The service program's host: command line, install and removal as a
// systemd unit, and the run with SIGTERM/SIGINT as the stop control.
//
//   (no argument)  run as the unit's service; outside systemd say how to
//                  run it and exit with 1
//   -r             run in the foreground (console output)
//   -i             install: store the kit's MTU decrement, replace the unit
//                  and enable it (unit_control.h)
//   -d             stop, disable and remove the unit; name a service that
//                  still runs (started with -r) and how to stop it
//   -s             stop the running service of the instance: SIGTERM to
//                  the process that holds its lock (instance_guard.h), then
//                  wait for it to end
//   -h, --help     print what the switches do and exit with 0
//   anything else  print the usage text and exit with 1
// A run takes the instance's service lock first (instance_guard.h): a
// second service of the instance is refused and changes nothing.
// Only the first word counts. -i and -d that did their file work but found
// no systemd to load, enable or disable the unit say so and exit with 1.
// The lock group ([service] lock_group, CORVAN_LOCK_GROUP) must exist for a
// run and for -i.
//
// Settings: service_settings.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/systemd_unit.h"

namespace corvan::service {

inline constexpr const char* kServiceName = "GNSP-C";
inline constexpr const char* kDisplayName = "Corvan Service (VPN)";
// The console client's unit (corvan-client -i), which requires this one.
inline constexpr const char* kConsoleUnitName = "GClientConsole";
inline constexpr const char* kKitParametersKey = "SYSTEM\\CurrentControlSet\\Services\\ndisvaq\\Parameters";
inline constexpr const char* kMtuDecrementValue = "MTUDecrement";
inline constexpr uint32_t kMtuDecrement = 104;
inline constexpr const char* kUsageText =
    "Unknown Switch Usage\n\nFor Install use Srv1 -i\n\nFor UnInstall use Srv1 -d\n";
// Follows the usage text: the switch it does not name.
inline constexpr const char* kForegroundUsageText = "\nTo run in the foreground use corvan-service -r\n";
inline constexpr const char* kOutsideSystemdText =
    "corvan-service runs as a systemd service: install its unit with corvan-service -i, "
    "then systemctl start the unit; or run it in the foreground with corvan-service -r.\n";
inline constexpr const char* kInstallFailedText =
    "\n\nError in installing Corvan service, Please repeat the installation process,\n If the problem was not "
    "solved reboot the system and try again.";

inline constexpr const char* kHelpText =
    "usage: corvan-service [-r | -i | -d | -s | -h]\n"
    "  (none)  run as the systemd unit's service (started by systemd)\n"
    "  -r      run the service in the foreground until SIGTERM or SIGINT (Ctrl-C);\n"
    "          exit status 0 after a clean stop, 1 when it cannot start or its\n"
    "          engine fails, 2 when a stop outlasts [service] stop_limit_ms\n"
    "  -i      install the systemd unit and enable it for start at boot\n"
    "  -d      stop, disable and remove the systemd unit\n"
    "  -s      stop the running service of this instance (one run with -r, or the\n"
    "          unit's) and wait for it to end; exit status 0 when none runs any more\n"
    "  -h      this text (also --help)\n"
    "Only one service runs per instance: a second start is refused.\n";
// What -d says of a service that still runs after the unit is gone: the
// instance, then its PID.
inline constexpr const char* kStillRunningText =
    "corvan-service: a service of instance %s still runs (PID %d), started by hand with -r: removing the unit "
    "does not stop it. Stop it with corvan-service -s (or Ctrl-C in its terminal).\n";

enum class HostCommand { Service, Foreground, Install, Remove, Stop, Help, Usage };

HostCommand ParseCommand(const std::vector<std::string>& args);

struct ServiceSettings;
// Empty when the lock group the settings or CORVAN_LOCK_GROUP name exists,
// or when none is named; otherwise why not, naming the group and where it
// was set.
std::string CheckLockGroup(const ServiceSettings& settings);

// The console unit's name for the current instance.
std::string ConsoleUnitName();

// The unit that runs this program as the service of the current instance.
platform::ServiceUnit ServiceUnitFor(const std::string& executable);

// The whole program; returns the exit status.
int RunHost(int argc, char** argv);

}  // namespace corvan::service
