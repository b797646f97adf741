// Writes and removes systemd service units, our form of installing and
// removing a service. The unit directory is a setting so that tests (and
// packagers) write into a folder of their own; nothing here talks to
// systemd itself: after install or removal the administrator (or the
// package scripts) run "systemctl daemon-reload".
//
//   CORVAN_UNIT_DIR  overrides the unit directory (tests, the demo)
#pragma once

#include <filesystem>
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

}  // namespace corvan::platform
