#include "platform/systemd_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace corvan::platform {

namespace {

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

// One word of a command line in systemd's syntax: always double-quoted,
// backslash and quote escaped, "%" and "$" doubled so that systemd does not
// expand specifiers or variables inside our paths.
std::string quoteWord(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            case '\n': out += "\\n"; break;
            default: out.push_back(c);
        }
    }
    return out + "\"";
}

// A unit name of letters, digits and ":-_.\@" only, so that it cannot
// leave the unit directory.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == ':' || c == '-' || c == '_' || c == '.' || c == '@';
        if (!ok) return false;
    }
    return true;
}

std::string oneLine(const std::string& s) {
    std::string out;
    for (char c : s) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    return out;
}

void list(std::string& out, const char* key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += key;
    out += '=';
    for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + oneLine(items[i]);
    out += '\n';
}

}  // namespace

std::filesystem::path unitDirectory(const std::filesystem::path& configured) {
    const char* v = std::getenv("CORVAN_UNIT_DIR");
    if (v != nullptr && *v != '\0') return v;
    return configured.empty() ? std::filesystem::path("/etc/systemd/system") : configured;
}

std::string renderServiceUnit(const ServiceUnit& unit) {
    std::string out = "[Unit]\n";
    out += "Description=" + oneLine(unit.description) + "\n";
    list(out, "Wants", unit.wants);
    list(out, "Requires", unit.requires_);
    list(out, "After", unit.after);
    out += "StartLimitIntervalSec=" + std::to_string(unit.startLimitIntervalSec) + "\n";
    out += "StartLimitBurst=" + std::to_string(unit.startLimitBurst) + "\n";
    out += "\n[Service]\nType=simple\n";
    for (const auto& e : unit.environment) out += "Environment=" + quoteWord(e) + "\n";
    out += "ExecStart=";
    for (size_t i = 0; i < unit.command.size(); ++i) out += (i ? " " : "") + quoteWord(unit.command[i]);
    out += "\n";
    if (unit.restartOnFailure) {
        out += "Restart=on-failure\n";
        out += "RestartSec=" + std::to_string(unit.restartDelayMs) + "ms\n";
    }
    out += "\n[Install]\nWantedBy=" + oneLine(unit.wantedBy) + "\n";
    return out;
}

bool installServiceUnit(const std::filesystem::path& dir, const ServiceUnit& unit, std::string& error) {
    if (!validName(unit.name) || unit.command.empty()) {
        error = "invalid unit: name \"" + unit.name + "\"";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    std::filesystem::path target = dir / (unit.name + ".service");
    std::string tmpl = (dir / ("." + unit.name + ".XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        error = "cannot write in " + dir.string() + ": " + errnoText();
        return false;
    }
    std::string text = renderServiceUnit(unit);
    bool ok = fchmod(fd, 0644) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmpl.c_str(), target.c_str()) != 0) {
        error = "cannot write " + target.string() + ": " + errnoText();
        unlink(tmpl.c_str());
        return false;
    }
    return true;
}

bool removeServiceUnit(const std::filesystem::path& dir, const std::string& name, std::string& error) {
    if (!validName(name)) {
        error = "invalid unit name \"" + name + "\"";
        return false;
    }
    std::filesystem::path target = dir / (name + ".service");
    if (unlink(target.c_str()) == 0) return true;
    if (errno != ENOENT) error = "cannot remove " + target.string() + ": " + errnoText();
    return false;
}

int runCommand(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child: only async-signal-safe calls until execv.
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -1;
    // 127 is the child's own "could not execute".
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

std::filesystem::path systemdRunDirectory() {
    const char* v = std::getenv("CORVAN_SYSTEMD_RUN_DIR");
    if (v != nullptr && *v != '\0') return v;
    return "/run/systemd/system";
}

StopResult systemctl(const std::string& verb, const std::string& name, std::string& error,
                     const CommandRunner& runner, const std::filesystem::path& runDir) {
    const bool perUnit = verb != "daemon-reload";
    if (perUnit && !validName(name)) {
        error = "invalid unit name \"" + name + "\"";
        return StopResult::InvalidName;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(runDir, ec)) return StopResult::NoSystemd;
    const char* program = ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    std::vector<std::string> argv{program, verb};
    if (perUnit) argv.push_back(name + ".service");
    const int status = runner(argv);
    if (status == 0) return StopResult::Stopped;
    std::string words = "systemctl " + verb + (perUnit ? " " + name + ".service" : std::string());
    error = status < 0 ? std::string("cannot run ") + program
                       : words + " ended with status " + std::to_string(status);
    return StopResult::Failed;
}

StopResult stopServiceUnit(const std::string& name, std::string& error, const CommandRunner& runner,
                           const std::filesystem::path& runDir) {
    return systemctl("stop", name, error, runner, runDir);
}

}  // namespace corvan::platform
