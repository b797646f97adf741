// Writes and removes systemd service units, our form of installing and
// removing a service, and stops a running unit. The unit directory is a
// setting so that tests (and packagers) write into a folder of their own.
// The calls into systemd (stop, enable, disable, daemon-reload) run
// systemctl directly (execv, no shell) through a runner that tests replace.
//
//   CORVAN_UNIT_DIR         overrides the unit directory (tests, the demo)
//   CORVAN_SYSTEMD_RUN_DIR  overrides /run/systemd/system, whose presence
//                           tells that systemd runs (tests point it at a
//                           folder that does not exist)
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvan::platform {

struct ServiceUnit {
    std::string name;         // unit name without ".service"
    std::string description;
    std::vector<std::string> command;  // program and arguments, each quoted for systemd
    std::vector<std::string> environment;  // "NAME=value" lines
    std::vector<std::string> after;        // ordering dependencies ("network-online.target")
    std::vector<std::string> wants;
    std::vector<std::string> requires_;    // units that must run ("GNSP-C.service")
    // Restart on failure, at most startLimitBurst starts within
    // startLimitIntervalSec; restartDelayMs between a failure and the restart.
    bool restartOnFailure = true;
    int restartDelayMs = 5000;
    int startLimitIntervalSec = 600;
    int startLimitBurst = 3;
    std::string wantedBy = "multi-user.target";
};

// CORVAN_UNIT_DIR, else `configured` when not empty, else /etc/systemd/system.
std::filesystem::path unitDirectory(const std::filesystem::path& configured = {});

// The unit file's text.
std::string renderServiceUnit(const ServiceUnit& unit);

// Writes <dir>/<name>.service (to a temporary file first, then renamed over
// the old one), mode 0644. False with `error` set on failure.
bool installServiceUnit(const std::filesystem::path& dir, const ServiceUnit& unit, std::string& error);

// Removes <dir>/<name>.service; true when a unit file was there and is gone.
bool removeServiceUnit(const std::filesystem::path& dir, const std::string& name, std::string& error);

// Runs argv[0] (an absolute path) with the arguments argv, without a shell,
// with standard input from /dev/null; waits for it and returns its exit
// status, or -1 when it could not be started or did not exit normally.
using CommandRunner = std::function<int(const std::vector<std::string>& argv)>;
int runCommand(const std::vector<std::string>& argv);

// CORVAN_SYSTEMD_RUN_DIR, else /run/systemd/system.
std::filesystem::path systemdRunDirectory();

enum class StopResult {
    Stopped,     // systemctl did it (stopped the unit, or it was not running)
    Failed,      // systemctl failed; `error` says how
    NoSystemd,   // systemd does not run here: nothing was stopped
    InvalidName  // the name is not a unit name: nothing was run
};
// Runs "systemctl <verb> <name>.service" ("systemctl daemon-reload" for that
// verb, which takes no name) through `runner` when `runDir` exists (systemd
// runs). Stopped means systemctl succeeded, whatever the verb.
StopResult systemctl(const std::string& verb, const std::string& name, std::string& error,
                     const CommandRunner& runner = runCommand,
                     const std::filesystem::path& runDir = systemdRunDirectory());

// Stops <name>.service: "systemctl stop <name>.service", run through
// `runner`, when `runDir` exists (systemd runs). systemctl waits until the
// unit has stopped.
StopResult stopServiceUnit(const std::string& name, std::string& error, const CommandRunner& runner = runCommand,
                           const std::filesystem::path& runDir = systemdRunDirectory());

}  // namespace corvan::platform
