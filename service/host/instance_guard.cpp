#include "service/host/instance_guard.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <tuple>

#include "platform/instance.h"

namespace corvan::service {

namespace {

std::string octal(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string lastError() {
    return std::strerror(errno);
}

std::string groupName(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g ? std::string(g->gr_name) : std::to_string(gid);
}

// The PID written in an open lock file; 0 when it holds none.
pid_t pidIn(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    const long v = std::strtol(buf, &end, 10);
    return v > 0 && v < (1L << 22) ? static_cast<pid_t>(v) : 0;
}

// Opens a folder of ours (or root's) without following a link.
int openFolder(const std::filesystem::path& dir, struct stat& st, std::string& error) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot use the folder " + dir.string() + ": " + lastError();
        if (fd >= 0) ::close(fd);
        return -1;
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        error = "the folder " + dir.string() + " belongs to another account (uid " +
                std::to_string(st.st_uid) + ")";
        ::close(fd);
        return -1;
    }
    return fd;
}

// Gives the open folder `fd` the group and mode; one note when it changed.
bool mend(int fd, const std::filesystem::path& dir, struct stat st, std::optional<gid_t> gid, mode_t mode,
          std::vector<std::string>& notes, std::string& error) {
    if (st.st_uid != ::geteuid()) return true;  // root's, and we are not root: nothing to mend
    const gid_t wasGroup = st.st_gid;
    const mode_t wasMode = st.st_mode & 07777;
    if (gid && st.st_gid != *gid && ::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) {
        error = "cannot give " + dir.string() + " the lock group: " + lastError();
        return false;
    }
    // chown may clear the setgid bit: the mode comes after it.
    if (::fstat(fd, &st) != 0 || ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)) {
        error = "cannot give " + dir.string() + " mode " + octal(mode) + ": " + lastError();
        return false;
    }
    if ((gid && wasGroup != *gid) || wasMode != mode)
        notes.push_back(dir.string() + " had group " + groupName(wasGroup) + " and mode " + octal(wasMode) +
                        ": given group " + groupName(gid.value_or(wasGroup)) + " and mode " + octal(mode));
    return true;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::take(const std::filesystem::path& runtime, std::string& error) {
    std::error_code ec;
    if (!platform::ensurePrivateDir(runtime, kRuntimeFolderMode, std::nullopt, ec)) {
        error = "cannot use the runtime folder " + runtime.string() + ": " + ec.message();
        return nullptr;
    }
    const std::filesystem::path file = runtime / kServiceLockFile;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot open the service lock " + file.string() + ": " + lastError();
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        error = "the service lock " + file.string() + " is not the service's own file: remove it";
        ::close(fd);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        const pid_t other = why == EWOULDBLOCK ? pidIn(fd) : 0;
        ::close(fd);
        if (why != EWOULDBLOCK) {
            error = "cannot take the service lock " + file.string() + ": " + std::strerror(why);
            return nullptr;
        }
        error = "another corvan-service of instance " + platform::instanceName() + " runs (PID " +
                (other > 0 ? std::to_string(other) : std::string("unknown")) + "): this one does not start";
        return nullptr;
    }
    const std::string line = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()) ||
        ::fchmod(fd, 0644) != 0) {
        error = "cannot write the service lock " + file.string() + ": " + lastError();
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::optional<pid_t> InstanceLock::holder(const std::filesystem::path& runtime) {
    const std::filesystem::path file = runtime / kServiceLockFile;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<pid_t> pid;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 &&
        errno == EWOULDBLOCK)
        pid = pidIn(fd);
    ::close(fd);
    return pid;
}

InstanceLock::~InstanceLock() {
    // The file stays: removing it would let a starter lock a new file while
    // another still waits on this one. The kernel releases the lock.
    ::close(fd_);
}

bool MendRuntimeFolders(const std::filesystem::path& runtime, std::optional<gid_t> gid,
                        std::vector<std::string>& notes, std::string& error) {
    std::error_code ec;
    const std::filesystem::path locks = runtime / "locks";
    if (!platform::ensurePrivateDir(runtime, kRuntimeFolderMode, std::nullopt, ec) ||
        !platform::ensurePrivateDir(locks, kLockFolderMode, gid, ec)) {
        error = "cannot use the runtime folder " + runtime.string() + ": " + ec.message();
        return false;
    }
    for (const auto& [dir, group, mode] : {std::tuple{runtime, std::optional<gid_t>{}, kRuntimeFolderMode},
                                           std::tuple{locks, gid, kLockFolderMode}}) {
        struct stat st {};
        const int fd = openFolder(dir, st, error);
        if (fd < 0) return false;
        const bool ok = mend(fd, dir, st, group, mode, notes, error);
        ::close(fd);
        if (!ok) return false;
    }
    return true;
}

}  // namespace corvan::service
