// Cross-process named locks: an exclusive flock on a lock file under the
// instance's runtime directory ("<runtime>/locks/<name>.lock"). The kernel
// drops the lock when its holder dies, so a crashed process never leaves a
// lock taken. Inside a process each NamedLock object is a lock of its own:
// two objects of the same name exclude each other (separate open files), and
// one object used from several threads admits one holder at a time; any
// thread may give it back, as with a semaphore of count 1.
//
// Waiters take turns. flock alone lets a holder that gives the lock back and
// at once asks again win over a waiter that polls, round after round, so
// every wait first draws a ticket from a queue file beside the lock file
// ("<name>.lock.queue") and tries the flock only while no earlier ticket is
// still waiting. The queue file holds:
//
//   offset 0, 8 bytes   the next ticket, little-endian; written under a
//                       write lock on these 8 bytes
//   offset 4096 + t     one byte range per ticket t, write-locked by its
//                       waiter from drawing the ticket until it has the
//                       flock or gives up
//
// Both are open-file-description locks (F_OFD_SETLK), so the kernel also
// drops the ticket of a waiter that dies: neither a dead holder nor a dead
// waiter keeps the others out. A process that takes the flock without a
// ticket still excludes everybody; it just does not queue.
//
// The lock directory has mode 2770 and the lock and queue files mode 0660;
// all belong to the configured lock group (see instance.h) when one is set.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace corvan::platform {

enum class LockResult { Acquired, Timeout, Failed };

class NamedLock {
public:
    // Opens (creating when needed) the lock and queue files for `name` in
    // `dir`, or in runtimeDir()/locks when `dir` is empty. Null on failure,
    // with `ec` set; in a per-user runtime folder also when the folder is
    // not private (ensureUserRuntimeDir) or a file belongs to another account.
    static std::unique_ptr<NamedLock> open(const std::string& name, std::error_code& ec,
                                           const std::filesystem::path& dir = {});
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits up to timeoutMs (negative: no limit; 0: a single try, which
    // fails while an earlier waiter is queued).
    LockResult lock(int timeoutMs);
    // Gives the lock back; false when it was not held.
    bool unlock();
    bool held() const;

    const std::filesystem::path& path() const { return path_; }

private:
    NamedLock(int fd, int queueFd, std::filesystem::path path)
        : fd_(fd), queueFd_(queueFd), path_(std::move(path)) {}

    // Draws the next ticket and holds its byte range; false on an I/O error.
    bool drawTicket(std::uint64_t& ticket);
    // True when no ticket before `ticket` is still held; false also on error
    // (`failed` set).
    bool firstInQueue(std::uint64_t ticket, bool& failed);
    void dropTicket(std::uint64_t ticket);

    int fd_;
    int queueFd_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool localHeld_ = false;  // this object is taken (or being taken) in this process
    bool fileHeld_ = false;   // the flock is ours
};

// The file name a lock name maps to: letters, digits, '.', '_', '-' and '&'
// stay; every other byte becomes %XX, so distinct names never share a file.
// Queue files add ".queue" after it, so no lock name maps to one.
std::string lockFileName(const std::string& name);

}  // namespace corvan::platform
