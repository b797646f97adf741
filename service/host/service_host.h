// The service program's host: command line, install and removal as a
// systemd unit, and the run with SIGTERM/SIGINT as the stop control.
//
//   (no argument)  run as the unit's service; outside systemd say how to
//                  run it and exit with 1
//   -r             run in the foreground (console output)
//   -i             install: store the kit's MTU decrement, replace the unit
//                  and enable it (unit_control.h)
//   -d             stop, disable and remove the unit
//   anything else  print the usage text and exit with 1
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

enum class HostCommand { Service, Foreground, Install, Remove, Usage };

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
