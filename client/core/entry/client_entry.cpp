#include "client/core/entry/client_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "client/core/log/ser_logger.h"
#include "common/settings.h"
#include "client/core/net/service_mailbox.h"
#include "client/core/settings/registry_settings.h"
#include "crypto/grandom.h"
#include "platform/crash_handler.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sqlite_registry.h"

namespace corvan::client::entry {
namespace {

namespace keys = settings::keys;

// A boolean option as stored: the text "true", or a non-zero number.
bool optionIsSet(const std::string& text) {
    if (text == "true") return true;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && v != 0;
}

// The registry databases of the configuration ([registry]) or the
// environment; without them the options live in memory for this run only.
void installUserRegistry() {
    std::filesystem::path machine, user;
    try {
        const common::Settings settings = common::Settings::loadDefault();
        if (auto v = settings.get("registry", "machine_database")) machine = std::string(v->view());
        if (auto v = settings.get("registry", "user_database")) user = std::string(v->view());
    } catch (const common::SettingsError&) {
        // The defaults of the environment then apply; the console reports the file later.
    }
    std::string error;
    std::shared_ptr<platform::Registry> registry = platform::SqliteRegistry::openDefault(error, machine, user);
    if (!registry) {
        std::fprintf(stderr, "corvan-client: %s; options are not kept\n", error.c_str());
        return;
    }
    platform::installProcessRegistry(std::move(registry));
}

void logError(const std::string& text) { log::writeLog("GClient", text, log::kError); }

}  // namespace

int openInLogFolder(const std::filesystem::path& file, int flags, mode_t mode) {
    const int fd = ::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

namespace {

// Copies a file of the program folder into the service log folder as a new
// file there. false with errno set when it could not.
bool copyIntoLogFolder(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = openInLogFolder(to, O_WRONLY | O_CREAT | O_EXCL, mode);
    bool ok = out >= 0;
    char chunk[16384];
    while (ok) {
        const ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n == 0) break;
        ok = n > 0 && ::write(out, chunk, static_cast<std::size_t>(n)) == n;
    }
    const int saved = errno;
    ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok && out >= 0) ::unlink(to.c_str());
    errno = saved;
    return ok;
}

// The folder as the service makes it, then what the service needs in it
// from the program folder: the switch file, the log filter and the merger.
void createServiceLogFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    const std::optional<gid_t> group = platform::lockGroup(ec);
    if (ec || !platform::ensurePrivateDir(dir, 03770, group, ec)) {
        logError("Creating the service log folder " + dir.string() + " failed: " + ec.message());
        return;
    }
    const std::filesystem::path program = platform::Paths::programDir();
    const struct {
        const char* name;
        mode_t mode;
        const char* missing;  // the line for a missing source, or nullptr
    } copies[] = {
        {kServiceLogSwitchFile, 0660, nullptr},
        {kLogFilterFile, 0660, "LogFilter file does not exist."},
        {kLogMergerFile, 0750, nullptr},
    };
    for (const auto& c : copies) {
        const std::filesystem::path from = program / c.name;
        struct stat st{};
        if (::stat(from.c_str(), &st) != 0) {
            if (c.missing) logError(c.missing);
            continue;
        }
        if (!copyIntoLogFolder(from, dir / c.name, c.mode))
            logError(std::string("Copying ") + c.name + " into the service log folder failed: " + std::strerror(errno));
    }
}

}  // namespace

void buildProcessObjects() {
    // The service keeps the log folder's Exceptions to itself; a desktop
    // user's reports go to that user's own folder. A folder that cannot be
    // had shows in the failed-to-create message of a crash.
    std::string crashFolderError;
    (void)platform::installCrashHandlerInUserFolder("Client", crashFolderError);
    installUserRegistry();
    EnginePortBlock();
    UpdaterBlock();
    SendBlock();
    RecvBlock();
    crypto::GRandomGenerator::instance();
}

std::filesystem::path userDataDir() {
    const std::string instance = platform::instanceName();
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / instance;
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share" / instance;
    }
    return std::filesystem::path(".") / instance;
}

LogPlacement logPlacement(bool clientLog, const std::string& logPath, int logSizeMiB) {
    LogPlacement p;
    p.maxSize = static_cast<int>(kDefaultLogLimit);
    if (!logPath.empty()) {
        const long long bytes = static_cast<long long>(logSizeMiB) * 1048576LL;
        // A size that is not positive or does not fit keeps the default.
        if (bytes > 0 && bytes <= 0x7FFFFFFF) p.maxSize = static_cast<int>(bytes);
    }
    if (clientLog) {
        const auto slash = logPath.rfind('/');
        p.folder = slash == std::string::npos ? std::string() : logPath.substr(0, slash + 1);
        const std::string file = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
        const auto dot = file.rfind('.');
        p.baseName = dot == std::string::npos ? file : file.substr(0, dot);
        p.extension = dot == std::string::npos ? std::string() : file.substr(dot);
        return p;
    }
    p.folder = (userDataDir() / "ClientLog").string() + "/";
    p.baseName = "GClientLog";
    p.extension = ".log";
    return p;
}

void setupLogging(int argc) {
    settings::RegistrySettings registry;
    const std::string logPath = registry.readValue(keys::kClientOptions, keys::kLogPath);
    const bool clientLog = optionIsSet(registry.readValue(keys::kClientOptions, keys::kClientLog));
    const int logSize = std::atoi(registry.readValue(keys::kClientOptions, keys::kLogSize).c_str());
    const LogPlacement p = logPlacement(clientLog, logPath, logSize);
    if (!clientLog) {
        std::error_code ec;
        std::filesystem::create_directories(p.folder, ec);  // a failure leaves the log on standard output
        std::filesystem::permissions(p.folder, std::filesystem::perms::owner_all, ec);
    }
    log::createLogger("GClient", kVersion, p.maxSize, p.folder, p.baseName, p.extension);

    const bool logEnable = optionIsSet(registry.readValue(keys::kClientOptions, keys::kLogEnable));
    if (logEnable) {
        setServiceLogSwitch();
    } else if (argc <= 1) {
        writeServiceLogSwitch("no");
    }
}

void setServiceLogSwitch() {
    const std::filesystem::path dir = platform::Paths::logDir();
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) createServiceLogFolder(dir);
    std::string word = "no";
    if (const int fd = openInLogFolder(dir / kServiceLogSwitchFile, O_RDONLY, 0); fd >= 0) {
        char text[64];
        const ssize_t n = ::read(fd, text, sizeof text);
        ::close(fd);
        std::istringstream in(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0));
        in >> word;
    }
    if (word != "yes") writeServiceLogSwitch("yes");
}

void writeServiceLogSwitch(const std::string& word) {
    const std::filesystem::path dir = platform::Paths::logDir();
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return;
    const std::filesystem::path file = dir / kServiceLogSwitchFile;
    const int fd = openInLogFolder(file, O_WRONLY | O_CREAT | O_TRUNC, 0660);
    bool written = fd >= 0;
    if (written) {
        // Every member writes the switch: one this user made (under the umask)
        // is opened to the group. The sticky folder keeps it from being removed.
        struct stat st{};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0660) ::fchmod(fd, 0660);
        written = ::write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size());
    }
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    // The log set-up writes the switch once a run: one line says it failed.
    if (!written)
        logError("The service log switch " + file.string() + " cannot be written (" +
                 (saved == EINVAL || saved == ELOOP ? std::string("not a regular file") : std::strerror(saved)) +
                 "): the service's logging is not switched " + (word == "yes" ? "on" : "off"));
}

}  // namespace corvan::client::entry
