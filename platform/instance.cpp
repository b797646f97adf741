#include "platform/instance.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace corvan::platform {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

}  // namespace

std::string instanceName() {
    std::string name = envOr("CORVAN_INSTANCE", "corvan");
    // The name becomes part of paths: keep it to a safe alphabet.
    for (char& c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "corvan";
    return name;
}

namespace {

// Whether root may take XDG_RUNTIME_DIR as its own: only a folder root owns
// (a root session's /run/user/0). `sudo -E` passes on the user's, where
// root's locks and sockets would be the user's to replace, and would not
// meet the service's.
bool rootsOwnFolder(const char* dir) {
    struct stat st {};
    return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

}  // namespace

std::filesystem::path runtimeDir() {
    if (const char* v = std::getenv("CORVAN_RUNTIME_DIR"); v != nullptr && *v != '\0') return v;
    const std::string inst = instanceName();
    if (const char* x = std::getenv("XDG_RUNTIME_DIR");
        x != nullptr && *x == '/' && (geteuid() != 0 || rootsOwnFolder(x))) {
        return std::filesystem::path(x) / inst;
    }
    if (geteuid() == 0) return std::filesystem::path("/run") / inst;
    return std::filesystem::path("/tmp") / (inst + "-" + std::to_string(geteuid()));
}

std::filesystem::path machineRuntimeDir() {
    if (const char* v = std::getenv("CORVAN_RUNTIME_DIR"); v != nullptr && *v != '\0') return v;
    return std::filesystem::path("/run") / instanceName();
}

std::filesystem::path machineLockDir() { return machineRuntimeDir() / "locks"; }

namespace {

std::mutex settingLock;
std::string& lockGroupSetting() {
    static std::string name;
    return name;
}

}  // namespace

void setLockGroupSetting(const std::string& name) {
    std::lock_guard<std::mutex> hold(settingLock);
    lockGroupSetting() = name;
}

std::string lockGroupName(bool* fromOverride) {
    if (fromOverride) *fromOverride = false;
    if (const char* v = std::getenv("CORVAN_LOCK_GROUP"); v != nullptr && *v != '\0') {
        if (fromOverride) *fromOverride = true;
        return v;
    }
    std::lock_guard<std::mutex> hold(settingLock);
    return lockGroupSetting();
}

std::optional<gid_t> lockGroup(std::error_code& ec) {
    ec.clear();
    const std::string name = lockGroupName();
    if (name.empty()) return std::nullopt;
    std::vector<char> buf(16384);
    group gr{};
    group* found = nullptr;
    int rc = getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    return found->gr_gid;
}

bool runtimeDirIsPerUser() {
    if (const char* v = std::getenv("CORVAN_RUNTIME_DIR"); v != nullptr && *v != '\0') return false;
    return runtimeDir() != machineRuntimeDir();
}

namespace {

// What is wrong with `dir` as a folder of this user's private chain; empty
// when nothing. `own` folders (ours to make) are made when missing and
// closed to others when they are ours.
std::string checkChainFolder(const std::filesystem::path& dir, bool own) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || !own) return std::strerror(errno);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
        if (lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    const bool sharedSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    const bool setgidForeign = (st.st_mode & S_ISGID) != 0 && st.st_gid != getegid();
    if (own && st.st_uid == geteuid() && ((st.st_mode & 077) != 0 || setgidForeign)) {
        // Ours: a folder of an earlier release or a loose umask is closed.
        if (chmod(dir.c_str(), 0700) != 0) return std::strerror(errno);
        return {};
    }
    if ((st.st_mode & 022) != 0 && !sharedSticky) return "others may write in it";
    if (setgidForeign) return "it is setgid to group " + std::to_string(st.st_gid);
    return {};
}

}  // namespace

std::string ensureUserRuntimeDir() {
    const std::filesystem::path dir = runtimeDir();
    if (!runtimeDirIsPerUser()) {
        std::error_code ec;
        if (ensurePrivateDir(dir, 0700, std::nullopt, ec)) return {};
        return "The folder " + dir.string() + " cannot be used: " + ec.message() + ".";
    }
    const std::filesystem::path chain[] = {dir.parent_path(), dir, dir / "locks"};
    for (const auto& folder : chain) {
        std::string why = checkChainFolder(folder, folder != chain[0]);
        if (!why.empty())
            return "The folder " + folder.string() + " is not private to this account: " + why +
                   ". Remove it, or start the client in a session that sets XDG_RUNTIME_DIR.";
    }
    return {};
}

bool ensurePrivateDir(const std::filesystem::path& dir, mode_t mode, std::optional<gid_t> gid,
                      std::error_code& ec) {
    ec.clear();
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        if (dir.has_parent_path() && dir.parent_path() != dir) {
            std::filesystem::create_directories(dir.parent_path(), ec);
            if (ec) return false;
        }
        if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        if (lstat(dir.c_str(), &st) != 0) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
            // mkdir is subject to the umask; set the mode we asked for.
            if (gid && chown(dir.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
                ec = std::error_code(errno, std::generic_category());
                return false;
            }
            if (chmod(dir.c_str(), mode) != 0) {
                ec = std::error_code(errno, std::generic_category());
                return false;
            }
        }
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0)) {
        ec = std::make_error_code(std::errc::permission_denied);
        return false;
    }
    return true;
}

}  // namespace corvan::platform
