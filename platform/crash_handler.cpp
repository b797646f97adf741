#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "platform/paths.h"
#include "platform/section_fault.h"

namespace corvan::platform {

namespace {

constexpr std::size_t kPathMax = 259;
constexpr std::size_t kAppMax = 63;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Prepared at installation; read by the handler.
char g_app[kAppMax + 1] = "Application";
char g_folder[kPathMax + 1] = "";
long g_utcOffset = 0;  // seconds east of UTC
// The held Exceptions folder: -1 when reports go by path; otherwise they are
// created in it only, and -2 means the folder could not be had (its error
// in g_folderError).
int g_folderFd = -1;
int g_folderError = 0;
std::atomic_flag g_handling = ATOMIC_FLAG_INIT;
alignas(16) char g_altStack[1 << 16];

// A fixed buffer filled with async-signal-safe appends only.
struct Text {
    char* buf;
    std::size_t cap;
    std::size_t len = 0;
    bool overflow = false;

    void add(const char* s) {
        for (; *s != '\0'; ++s) put(*s);
    }
    void put(char c) {
        if (len + 1 < cap) {
            buf[len++] = c;
            buf[len] = '\0';
        } else {
            overflow = true;
        }
    }
    void number(unsigned long long v, int width = 1) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = n; i < width; ++i) put('0');
        while (n > 0) put(digits[--n]);
    }
    void signedNumber(long long v) {
        if (v < 0) {
            put('-');
            number(static_cast<unsigned long long>(-(v + 1)) + 1);
        } else {
            number(static_cast<unsigned long long>(v));
        }
    }
    void hex(std::uintptr_t v) {
        add("0x");
        for (int shift = static_cast<int>(sizeof v * 8) - 4; shift >= 0; shift -= 4)
            put("0123456789abcdef"[(v >> shift) & 0xF]);
    }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long long z, int& year, int& month, int& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

bool buildPath(Text& t, const char* folder, const char* app, int year, int month, int day, int hour,
               int minute, int second) {
    t.add(folder);
    t.add(app);
    t.add("__");
    t.number(static_cast<unsigned>(year), 4);
    t.put('-');
    t.number(static_cast<unsigned>(month), 2);
    t.put('-');
    t.number(static_cast<unsigned>(day), 2);
    t.add("__");
    t.number(static_cast<unsigned>(hour), 2);
    t.put('-');
    t.number(static_cast<unsigned>(minute), 2);
    t.put('-');
    t.number(static_cast<unsigned>(second), 2);
    t.add("-ver");
    t.add(kCrashReportVersion);
    t.add(".dmp");
    return !t.overflow;
}

const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void writeText(int fd, const Text& t) {
    std::size_t done = 0;
    while (done < t.len) {
        const ssize_t n = ::write(fd, t.buf + done, t.len - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void writeReport(int sig, siginfo_t* info) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + g_utcOffset;
    long long days = local / 86400, rest = local % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int year = 0, month = 0, day = 0;
    civilFromDays(days, year, month, day);

    char pathBuf[kPathMax + 1];
    Text path{pathBuf, sizeof pathBuf};
    char lineBuf[kPathMax + 128];
    Text message{lineBuf, sizeof lineBuf};
    if (!buildPath(path, g_folder, g_app, year, month, day, static_cast<int>(rest / 3600),
                   static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60))) {
        message.add("Failed to create dump file (path too long)\n");
        writeText(2, message);
        return;
    }
    int fd = -1;
    int error = 0;
    if (g_folderFd >= 0) {
        fd = ::openat(g_folderFd, pathBuf + std::strlen(g_folder), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    } else if (g_folderFd == -1) {
        fd = ::open(pathBuf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        errno = g_folderError;
    }
    if (fd < 0) {
        error = errno;
        message.add("Failed to create dump file '");
        message.add(pathBuf);
        message.add("' (error ");
        message.number(static_cast<unsigned>(error));
        message.add(")\n");
        writeText(2, message);
        return;
    }
    char reportBuf[1024];
    Text report{reportBuf, sizeof reportBuf};
    report.add(g_app);
    report.add(" crashed\nSignal: ");
    report.number(static_cast<unsigned>(sig));
    report.add(" (");
    report.add(signalName(sig));
    report.add(")\nCode: ");
    report.signedNumber(info != nullptr ? info->si_code : 0);
    if (info != nullptr && info->si_code > 0) {
        // Raised by the kernel for a fault: where it happened.
        report.add("\nAddress: ");
        report.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    } else if (info != nullptr) {
        report.add("\nSent by process: ");
        report.number(static_cast<unsigned long long>(info->si_pid));
    }
    report.add("\nProcess: ");
    report.number(static_cast<unsigned long long>(getpid()));
    report.add("\nVersion: ");
    report.add(kCrashReportVersion);
    report.add("\nBacktrace:\n");
    writeText(fd, report);
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    const bool saved = ::fsync(fd) == 0 || errno == EINVAL;
    ::close(fd);
    message.add(saved ? "Saved dump file to '" : "Failed to save dump file to '");
    message.add(pathBuf);
    message.add("'\n");
    writeText(2, message);
}

void onFatalSignal(int sig, siginfo_t* info, void* /*context*/) {
    const int savedErrno = errno;
    if (!g_handling.test_and_set()) writeReport(sig, info);
    errno = savedErrno;
    // SA_RESETHAND has restored the default action; the signal, blocked while
    // this runs, is delivered again on return (a fault re-executes the
    // faulting instruction) and ends the process as it would have.
    raise(sig);
}

}  // namespace

std::string crashReportPath(const std::string& folder, const std::string& app, int year, int month, int day,
                            int hour, int minute, int second) {
    char buf[kPathMax + 1];
    Text t{buf, sizeof buf};
    if (!buildPath(t, folder.c_str(), app.c_str(), year, month, day, hour, minute, second)) return {};
    return std::string(buf, t.len);
}

namespace {

void install(const char* appName, const std::string& folderPath) {
    // A folder held by an earlier installation is let go: reports go by the
    // new folder's path until a hold is made again.
    if (g_folderFd >= 0) ::close(g_folderFd);
    g_folderFd = -1;
    const char* name = appName != nullptr && *appName != '\0' ? appName : "Application";
    std::strncpy(g_app, name, kAppMax);
    g_app[kAppMax] = '\0';

    const std::string folder = folderPath + "/";
    // A folder too long for any report leaves a folder text that overflows
    // the handler's path buffer, so the handler reports it as too long.
    std::memset(g_folder, 'x', kPathMax);
    g_folder[kPathMax] = '\0';
    if (folder.size() < kPathMax) std::memcpy(g_folder, folder.c_str(), folder.size() + 1);

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    g_utcOffset = local.tm_gmtoff;

    // backtrace loads its unwinder on first use, which allocates: do it now.
    void* warm[4];
    (void)backtrace(warm, 4);

    stack_t stack{};
    stack.ss_sp = g_altStack;
    stack.ss_size = sizeof g_altStack;
    sigaltstack(&stack, nullptr);

    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
        // The shared sections' guard, once installed, keeps SIGBUS and passes
        // it what is not a section's.
        if (sig == SIGBUS && section_fault::chainBelow(action)) continue;
        sigaction(sig, &action, nullptr);
    }
}

// Makes `folder` this user's own private folder and holds it open for the
// handler; with `makeParents`, missing folders above it are made too (mode
// 0700). False, with `error`, when it cannot be had.
bool holdFolder(const std::string& folder, bool makeParents, std::string& error) {
    g_folderFd = -2;
    g_folderError = EACCES;
    if (makeParents) {
        const std::filesystem::path path(folder);
        std::filesystem::path partial;
        for (auto it = path.begin(); it != path.end(); ++it) {
            partial /= *it;
            if (std::next(it) == path.end() || partial == partial.root_path()) continue;
            if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
                g_folderError = errno;
                error = "cannot make " + partial.string() + ": " + std::strerror(g_folderError);
                return false;
            }
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        g_folderError = errno;
        error = "cannot make " + folder + ": " + std::strerror(g_folderError);
        return false;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        g_folderError = errno;
        error = "cannot open " + folder + ": " + std::strerror(g_folderError);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        error = folder + " is not this user's own";
        return false;
    }
    // Only its owner lists or adds reports, whatever mode it was found with.
    if (::fchmod(fd, 0700) != 0) {
        g_folderError = errno;
        ::close(fd);
        error = "cannot set the mode of " + folder + ": " + std::strerror(g_folderError);
        return false;
    }
    g_folderFd = fd;
    return true;
}

}  // namespace

void installCrashHandler(const char* appName) {
    install(appName, (Paths::logDir() / "Exceptions").string());
}

bool installCrashHandlerInOwnFolder(const char* appName, std::string& error) {
    const std::string folder = (Paths::logDir() / "Exceptions").string();
    install(appName, folder);
    return holdFolder(folder, false, error);
}

std::filesystem::path userCrashFolder() {
    return Paths::userStateDir() / "Exceptions";
}

bool installCrashHandlerInUserFolder(const char* appName, std::string& error) {
    const std::string folder = userCrashFolder().string();
    install(appName, folder);
    return holdFolder(folder, true, error);
}

}  // namespace corvan::platform
