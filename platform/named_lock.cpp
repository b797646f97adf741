#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/instance.h"

namespace corvan::platform {

std::string lockFileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == '&';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    // "." and ".." would name directories.
    if (out.empty() || out == "." || out == "..") out = "%" + out;
    return out + ".lock";
}

std::unique_ptr<NamedLock> NamedLock::open(const std::string& name, std::error_code& ec,
                                           const std::filesystem::path& dir) {
    ec.clear();
    std::optional<gid_t> gid = lockGroup(ec);
    if (ec) return nullptr;
    std::filesystem::path d = dir.empty() ? runtimeDir() / "locks" : dir;
    if (!ensurePrivateDir(d, 02770, gid, ec)) return nullptr;
    std::filesystem::path p = d / lockFileName(name);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::permission_denied);
        ::close(fd);
        return nullptr;
    }
    if (st.st_uid == geteuid()) {
        // Our own file: make sure of its group and mode whatever the umask was.
        if ((gid && fchown(fd, static_cast<uid_t>(-1), *gid) != 0) || fchmod(fd, 0660) != 0) {
            ec = std::error_code(errno, std::generic_category());
            ::close(fd);
            return nullptr;
        }
    }
    return std::unique_ptr<NamedLock>(new NamedLock(fd, std::move(p)));
}

NamedLock::~NamedLock() {
    // Closing the file drops the flock.
    ::close(fd_);
}

LockResult NamedLock::lock(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const bool forever = timeoutMs < 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    {
        std::unique_lock<std::mutex> g(mutex_);
        if (forever) {
            released_.wait(g, [&] { return !localHeld_; });
        } else if (!released_.wait_until(g, deadline, [&] { return !localHeld_; })) {
            return LockResult::Timeout;
        }
        localHeld_ = true;
    }
    // The object is ours inside the process; now the file, by polling with a
    // short growing pause.
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            std::lock_guard<std::mutex> g(mutex_);
            fileHeld_ = true;
            return LockResult::Acquired;
        }
        const int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) break;
        if (err == EWOULDBLOCK) {
            Clock::time_point now = Clock::now();
            if (!forever && now >= deadline) {
                std::lock_guard<std::mutex> g(mutex_);
                localHeld_ = false;
                released_.notify_one();
                return LockResult::Timeout;
            }
            auto step = pause;
            if (!forever) step = std::min(step, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
            std::this_thread::sleep_for(step);
            pause = std::min(pause * 2, std::chrono::microseconds(10000));
        }
    }
    std::lock_guard<std::mutex> g(mutex_);
    localHeld_ = false;
    released_.notify_one();
    return LockResult::Failed;
}

bool NamedLock::unlock() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!fileHeld_) return false;
    if (flock(fd_, LOCK_UN) != 0) return false;
    fileHeld_ = false;
    localHeld_ = false;
    released_.notify_one();
    return true;
}

bool NamedLock::held() const {
    std::lock_guard<std::mutex> g(mutex_);
    return fileHeld_;
}

}  // namespace corvan::platform
