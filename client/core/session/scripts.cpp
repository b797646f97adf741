#include "client/core/session/scripts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/core/session/auth_configurs.h"
#include "platform/paths.h"

namespace corvan::client {

std::optional<ConsoleUser> activeConsoleUser() {
    std::ifstream seat("/run/systemd/seats/seat0");
    std::string line;
    std::optional<long> uid;
    while (std::getline(seat, line)) {
        if (line.rfind("ACTIVE_UID=", 0) == 0) {
            char* end = nullptr;
            const long v = std::strtol(line.c_str() + 11, &end, 10);
            if (end && *end == 0 && v >= 0) uid = v;
        }
    }
    if (!uid) return std::nullopt;
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(static_cast<uid_t>(*uid), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return ConsoleUser{pw.pw_uid, pw.pw_gid, pw.pw_name};
}

std::optional<ConsoleUser> processUser() {
    const uid_t uid = ::geteuid();
    if (uid == 0) return std::nullopt;
    ConsoleUser user{uid, ::getegid(), {}};
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) user.name = pw.pw_name;
    return user;
}

bool validScriptName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name == "." || name == "..") return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

ScriptRunner::ScriptRunner(ConsoleUserResolver resolver, ConsoleUserResolver self)
    : resolver_(std::move(resolver)), self_(std::move(self)) {}

bool ScriptRunner::start(const std::vector<std::string>& argv, const std::optional<ConsoleUser>& user,
                         std::chrono::milliseconds timeout) {
    if (argv.empty() || argv[0].empty()) return false;
    if (user && user->uid == 0) return false;
    // A process that is not root can only run scripts as itself.
    if (user && ::geteuid() != 0 && user->uid != ::geteuid()) return false;
    if (!user && ::geteuid() == 0) return false;

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Prepared before fork: the child calls async-signal-safe functions only.
    std::vector<gid_t> groups;
    if (user && ::geteuid() == 0) {
        int n = 64;
        groups.resize(static_cast<std::size_t>(n));
        if (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<std::size_t>(n));
            if (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &n) < 0) n = 0;
        }
        groups.resize(static_cast<std::size_t>(std::max(n, 0)));
        if (groups.empty()) groups.push_back(user->gid);
    }
    const bool switchUser = user && ::geteuid() == 0;

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (switchUser) {
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user->gid) != 0 ||
                ::setuid(user->uid) != 0 || ::getuid() == 0) {
                const int e = errno ? errno : EPERM;
                [[maybe_unused]] ssize_t w = ::write(status[1], &e, sizeof e);
                ::_exit(127);
            }
        }
        ::execv(args[0], args.data());
        const int e = errno;
        [[maybe_unused]] ssize_t w = ::write(status[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(status[1]);
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(status[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(status[0]);
    const bool started = n == 0;  // exec closed the pipe without a word

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool reaped = false;
    while (!reaped) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) {
            reaped = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A script that outlives its time-out keeps running; it is reaped when it ends.
    if (!reaped) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return started;
}

std::optional<ConsoleUser> ScriptRunner::scriptUser() {
    std::optional<ConsoleUser> user = resolver_ ? resolver_() : std::nullopt;
    if (user && user->uid == 0) return std::nullopt;
    return user;
}

std::optional<ConsoleUser> ScriptRunner::runAs(bool guiMode) {
    if (guiMode) {
        // The GUI runs as its desktop user: its scripts run as that user,
        // whoever holds the console's seat, if anyone does.
        std::optional<ConsoleUser> self = self_ ? self_() : std::nullopt;
        if (self && self->uid != 0) return self;
    }
    return scriptUser();
}

void ScriptRunner::runConfigured(const std::string& path, int timeoutMs, bool enabled, bool guiMode) {
    if (!enabled || path.empty()) return;
    const std::optional<ConsoleUser> user = runAs(guiMode);
    if (!user) return;
    if (guiMode) {
        start({path}, user, timeoutMs > 0 ? std::chrono::milliseconds(timeoutMs) : kDefaultScriptTimeout);
        return;
    }
    start({path}, user, std::chrono::milliseconds(1000));
}

void ScriptRunner::runPreconnectScript(const ScriptSettings& s, bool guiMode) {
    runConfigured(s.preconnectPath, s.preconnectTimeout, s.preconnectEnabled, guiMode);
}
void ScriptRunner::runConnectScript(const ScriptSettings& s, bool guiMode) {
    runConfigured(s.connectPath, s.connectTimeout, s.connectEnabled, guiMode);
}
void ScriptRunner::runDisconnectScript(const ScriptSettings& s, bool guiMode) {
    runConfigured(s.disconnectPath, s.disconnectTimeout, s.disconnectEnabled, guiMode);
}

bool ScriptRunner::runServerScript(std::string_view name, const std::vector<std::string>& lines, bool guiMode) {
    if (!validScriptName(name)) return false;
    const std::optional<ConsoleUser> user = runAs(guiMode);
    if (!user) return false;
    if (::geteuid() != 0 && user->uid != ::geteuid()) return false;

    std::string folder = (platform::Paths::tempDir() / "corvan-script-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return false;
    const std::string path = folder + "/" + std::string(name);
    bool ok = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500);
    if (fd >= 0) {
        ok = true;
        for (const std::string& line : lines) {
            const std::string text = line + "\n";
            for (std::size_t at = 0; ok && at < text.size();) {
                const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
                if (n < 0 && errno == EINTR) continue;
                ok = n > 0;
                if (ok) at += static_cast<std::size_t>(n);
            }
        }
        // The script's user reads the script and its folder, nobody else.
        if (ok && ::geteuid() == 0) ok = ::fchown(fd, user->uid, user->gid) == 0 && ::chown(folder.c_str(), user->uid, user->gid) == 0;
        if (::close(fd) != 0) ok = false;
    }
    bool started = false;
    if (ok) {
        started = start({kSystemShell, path}, user, guiMode ? kServerScriptTimeout : std::chrono::milliseconds(1000));
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return started;
}

}  // namespace corvan::client
