#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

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

}  // namespace corvan::platform
