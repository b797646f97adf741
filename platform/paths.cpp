#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <string>

#include "platform/instance.h"

namespace corvan::platform {

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

std::filesystem::path Paths::programDir() {
    if (const char* v = env("CORVAN_PROGRAM_DIR")) return v;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::filesystem::path Paths::dataDir() {
    if (const char* v = env("CORVAN_DATA_DIR")) return v;
    return std::filesystem::path("/var/lib") / instanceName();
}

std::filesystem::path Paths::shareDir() {
    if (const char* v = env("CORVAN_SHARE_DIR")) return v;
    return shareDirFor(programDir());
}

std::filesystem::path Paths::shareDirFor(const std::filesystem::path& programDir) {
    const std::filesystem::path folder = programDir.has_filename() ? programDir : programDir.parent_path();
    if (folder.filename() != "bin") return folder;
    const std::filesystem::path share = folder.parent_path() / "share";
    const std::string instance = instanceName();
    std::error_code ec;
    if (instance != "corvan" && !std::filesystem::is_directory(share / instance, ec)) return share / "corvan";
    return share / instance;
}

std::filesystem::path Paths::logDir() {
    if (const char* v = env("CORVAN_LOG_DIR")) return v;
    return std::filesystem::path("/var/log") / instanceName();
}

std::filesystem::path Paths::tempDir() {
    if (const char* v = env("TMPDIR")) return v;
    return "/tmp";
}

std::filesystem::path Paths::hostsFile() {
    if (const char* v = env("CORVAN_HOSTS_FILE")) return v;
    return "/etc/hosts";
}

std::filesystem::path Paths::configFile() {
    if (const char* v = env("CORVAN_CONF")) return v;
    return std::filesystem::path("/etc") / instanceName() / "corvan.conf";
}

std::filesystem::path Paths::userStateDir() {
    if (const char* v = env("XDG_STATE_HOME"); v != nullptr && *v == '/')
        return std::filesystem::path(v) / instanceName();
    std::filesystem::path home;
    if (const char* v = env("HOME"); v != nullptr && *v == '/') {
        home = v;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    } else {
        home = "/";
    }
    return home / ".local" / "state" / instanceName();
}

}  // namespace corvan::platform
