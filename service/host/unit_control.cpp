#include "service/host/unit_control.h"

#include <system_error>

namespace corvan::service {

namespace {

using platform::StopResult;

class Steps {
public:
    explicit Steps(const UnitControl& control) : control_(control) {}

    void log(const std::string& line) const {
        if (control_.log) control_.log(line);
    }

    // One systemctl call; true when it succeeded or systemd does not run.
    bool run(const std::string& verb, const std::string& name, const std::string& done) {
        std::string error;
        switch (platform::systemctl(verb, name, error, control_.runner, control_.runDir)) {
            case StopResult::Stopped: log(done); return true;
            case StopResult::NoSystemd:
                if (!saidNoSystemd_) log("systemd is not running: no unit was stopped, reloaded, enabled or disabled.");
                saidNoSystemd_ = true;
                return true;
            case StopResult::Failed:
            case StopResult::InvalidName: break;
        }
        log(error);
        return false;
    }

    void stop(const std::string& name) {
        if (!run("stop", name, "Stopped " + name + ".service.")) log("Going on without stopping " + name + ".service.");
    }

private:
    const UnitControl& control_;
    bool saidNoSystemd_ = false;
};

std::string unitFile(const std::filesystem::path& dir, const std::string& name) {
    return (dir / (name + ".service")).string();
}

}  // namespace

bool InstallUnit(const std::filesystem::path& dir, const platform::ServiceUnit& unit, const std::string& consoleUnit,
                 const UnitControl& control) {
    Steps steps(control);
    // The console depends on the service: it stops first.
    steps.stop(consoleUnit);
    steps.stop(unit.name);
    std::string error;
    if (platform::removeServiceUnit(dir, unit.name, error))
        steps.log("Removed the old " + unitFile(dir, unit.name) + ".");
    else if (!error.empty())
        steps.log(error);
    for (int attempt = 1; attempt <= kInstallTries; ++attempt) {
        error.clear();
        bool ok = platform::installServiceUnit(dir, unit, error);
        if (ok)
            steps.log("Wrote " + unitFile(dir, unit.name) + ".");
        else
            steps.log(error);
        ok = ok && steps.run("daemon-reload", {}, "systemd reloaded its units.");
        ok = ok && steps.run("enable", unit.name, "Enabled " + unit.name + ".service for start at boot.");
        if (ok) return true;
        steps.log("Try " + std::to_string(attempt) + " of " + std::to_string(kInstallTries) + " failed.");
    }
    return false;
}

bool RemoveUnit(const std::filesystem::path& dir, const std::string& name, const std::string& consoleUnit,
                const UnitControl& control) {
    Steps steps(control);
    steps.stop(consoleUnit);
    steps.stop(name);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(unitFile(dir, name), ec))) {
        // Nothing installed here: systemd would refuse to disable it.
        steps.log("No unit file " + unitFile(dir, name) + " to remove.");
        return true;
    }
    bool ok = steps.run("disable", name, "Disabled " + name + ".service.");
    std::string error;
    if (platform::removeServiceUnit(dir, name, error)) {
        steps.log("Removed " + unitFile(dir, name) + ".");
    } else {
        steps.log(error.empty() ? "No unit file " + unitFile(dir, name) + " to remove." : error);
        ok = ok && error.empty();
    }
    return steps.run("daemon-reload", {}, "systemd reloaded its units.") && ok;
}

}  // namespace corvan::service
