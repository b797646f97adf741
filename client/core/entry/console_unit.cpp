#include "client/core/entry/console_unit.h"

namespace corvan::client::entry {
namespace {

void say(const std::function<void(const std::string&)>& to, const std::string& line) {
    if (to) to(line);
}

// systemctl returns once the unit has stopped.
void stopUnit(const std::string& name, const ConsoleUnitControl& control) {
    std::string problem;
    switch (platform::stopServiceUnit(name, problem, control.runner, control.runDir)) {
    case platform::StopResult::Stopped:
        say(control.info, "Stopped " + name + ".service.");
        break;
    case platform::StopResult::NoSystemd:
        say(control.info, "systemd is not running: nothing was stopped.");
        break;
    case platform::StopResult::Failed:
    case platform::StopResult::InvalidName:
        say(control.info, "Nothing was stopped: " + problem);
        break;
    }
}

bool reload(const ConsoleUnitControl& control) {
    std::string problem;
    switch (platform::systemctl("daemon-reload", {}, problem, control.runner, control.runDir)) {
    case platform::StopResult::Stopped:
        say(control.info, "systemd reloaded its units.");
        return true;
    case platform::StopResult::NoSystemd:
        return true;
    case platform::StopResult::Failed:
    case platform::StopResult::InvalidName:
        break;
    }
    say(control.error, problem);
    return false;
}

}  // namespace

bool InstallConsoleUnit(const std::filesystem::path& dir, const platform::ServiceUnit& unit,
                        const ConsoleUnitControl& control) {
    stopUnit(unit.name, control);
    std::string problem;
    platform::removeServiceUnit(dir, unit.name, problem);
    problem.clear();
    if (!platform::installServiceUnit(dir, unit, problem)) {
        if (!problem.empty()) say(control.error, problem);
        return false;
    }
    return reload(control);
}

bool RemoveConsoleUnit(const std::filesystem::path& dir, const std::string& name, const ConsoleUnitControl& control) {
    stopUnit(name, control);
    std::string problem;
    if (!platform::removeServiceUnit(dir, name, problem)) {
        if (!problem.empty()) say(control.error, problem);
        return false;
    }
    return reload(control);
}

}  // namespace corvan::client::entry
