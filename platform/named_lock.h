// Cross-process named locks: an exclusive flock on a lock file under the
// instance's runtime directory ("<runtime>/locks/<name>.lock"). The kernel
// drops the lock when its holder dies, so a crashed process never leaves a
// lock taken. Inside a process each NamedLock object is a lock of its own:
// two objects of the same name exclude each other (separate open files), and
// one object used from several threads admits one holder at a time; any
// thread may give it back, as with a semaphore of count 1.
//
// The lock directory has mode 2770 and the lock files mode 0660; both
// belong to the configured lock group (see instance.h) when one is set.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace corvan::platform {

enum class LockResult { Acquired, Timeout, Failed };

class NamedLock {
public:
    // Opens (creating when needed) the lock file for `name` in `dir`, or in
    // runtimeDir()/locks when `dir` is empty. Null on failure, with `ec` set.
    static std::unique_ptr<NamedLock> open(const std::string& name, std::error_code& ec,
                                           const std::filesystem::path& dir = {});
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits up to timeoutMs (negative: no limit; 0: a single try).
    LockResult lock(int timeoutMs);
    // Gives the lock back; false when it was not held.
    bool unlock();
    bool held() const;

    const std::filesystem::path& path() const { return path_; }

private:
    NamedLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

    int fd_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool localHeld_ = false;  // this object is taken (or being taken) in this process
    bool fileHeld_ = false;   // the flock is ours
};

// The file name a lock name maps to: letters, digits, '.', '_', '-' and '&'
// stay; every other byte becomes %XX, so distinct names never share a file.
std::string lockFileName(const std::string& name);

}  // namespace corvan::platform
