#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/byte_order.h"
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

namespace {

// Layout of the queue file (see named_lock.h).
constexpr off_t kCounterOffset = 0;
constexpr off_t kCounterSize = 8;
constexpr off_t kTicketBase = 4096;
// Breakable locks: the owner word and the holder slots of the lock file.
constexpr off_t kWordOffset = 0;
constexpr off_t kWordSize = 8;
constexpr off_t kPidOffset = 8;
constexpr off_t kSlotBase = 4096;
constexpr std::uint32_t kSlotLimit = 1u << 16;
// Far below the largest offset; a counter past it (a damaged file) starts over.
constexpr std::uint64_t kTicketLimit = std::uint64_t{1} << 62;

// Opens (creating when needed) one of a lock's files with the lock group and
// mode 0660; -1 with `ec` set on failure. In a per-user folder (`ownOnly`)
// a file of another account is refused, never adopted.
int openLockFile(const std::filesystem::path& p, std::optional<gid_t> gid, bool ownOnly, std::error_code& ec) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (ownOnly && st.st_uid != geteuid())) {
        ec = std::make_error_code(std::errc::permission_denied);
        ::close(fd);
        return -1;
    }
    if (st.st_uid == geteuid()) {
        // Our own file: make sure of its group and mode whatever the umask was.
        if ((gid && fchown(fd, static_cast<uid_t>(-1), *gid) != 0) || fchmod(fd, 0660) != 0) {
            ec = std::error_code(errno, std::generic_category());
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// An open-file-description lock request over [start, start + len).
bool rangeLock(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    for (;;) {
        if (fcntl(fd, cmd, &fl) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// A write lock over [start, start + len) that is only ever held for a read
// and a write. Anyone of the lock group can open the file and keep such a
// range locked, so the caller fails with ETIMEDOUT after two seconds rather
// than wait for ever.
bool briefRangeLock(int fd, off_t start, off_t len) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        if (rangeLock(fd, F_OFD_SETLK, F_WRLCK, start, len)) return true;
        if (errno != EAGAIN && errno != EACCES) return false;
        if (std::chrono::steady_clock::now() >= until) {
            errno = ETIMEDOUT;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// True when process `pid` is stopped: the state letter of /proc/<pid>/stat
// (after the command name, which may itself hold parentheses) is T or t.
bool processStopped(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    if (static_cast<pid_t>(pid) == getpid()) return false;  // this process runs: it is asking
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* name = std::strrchr(buf, ')');
    if (name == nullptr || name[1] != ' ') return false;
    return name[2] == 'T' || name[2] == 't';
}

}  // namespace

std::unique_ptr<NamedLock> NamedLock::open(const std::string& name, std::error_code& ec,
                                           const std::filesystem::path& dir) {
    return openKind(name, ec, dir, false);
}

std::unique_ptr<NamedLock> NamedLock::openBreakable(const std::string& name, std::error_code& ec,
                                                    const std::filesystem::path& dir) {
    return openKind(name, ec, dir, true);
}

std::unique_ptr<NamedLock> NamedLock::openKind(const std::string& name, std::error_code& ec,
                                               const std::filesystem::path& dir, bool breakable) {
    ec.clear();
    std::optional<gid_t> gid = lockGroup(ec);
    if (ec) return nullptr;
    // The user's own locks live in the user's private folder, 0700 and
    // checked from its parent down; shared folders take the lock group.
    const bool perUser = dir.empty() && runtimeDirIsPerUser();
    std::filesystem::path d = dir.empty() ? runtimeDir() / "locks" : dir;
    if (perUser) {
        gid.reset();
        if (!ensureUserRuntimeDir().empty()) {
            ec = std::make_error_code(std::errc::permission_denied);
            return nullptr;
        }
    } else if (!ensurePrivateDir(d, 02770, gid, ec)) {
        return nullptr;
    }
    std::filesystem::path p = d / lockFileName(name);
    int fd = openLockFile(p, gid, perUser, ec);
    if (fd < 0) return nullptr;
    std::filesystem::path q = p;
    q += ".queue";
    int queueFd = openLockFile(q, gid, perUser, ec);
    if (queueFd < 0) {
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<NamedLock> lock(new NamedLock(fd, queueFd, std::move(p)));
    if (!breakable) return lock;
    lock->breakable_ = true;
    // A free slot byte of our own for as long as this object lives.
    for (std::uint32_t s = 1; s < kSlotLimit && lock->slot_ == 0; ++s) {
        if (rangeLock(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + static_cast<off_t>(s), 1)) {
            lock->slot_ = s;
        } else if (errno != EAGAIN && errno != EACCES) {
            ec = std::error_code(errno, std::generic_category());
            return nullptr;
        }
    }
    if (lock->slot_ == 0) {
        ec = std::make_error_code(std::errc::resource_unavailable_try_again);
        return nullptr;
    }
    // A word that names our slot was left by an object that is gone.
    if (!lock->lockWord()) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    const std::uint64_t word = lock->readWord();
    if (static_cast<std::uint32_t>(word) == lock->slot_) lock->writeWord(((word >> 32) + 1) << 32);
    lock->unlockWord();
    return lock;
}

bool NamedLock::lockWord() { return briefRangeLock(fd_, kWordOffset, kWordSize); }

void NamedLock::unlockWord() { rangeLock(fd_, F_OFD_SETLK, F_UNLCK, kWordOffset, kWordSize); }

std::uint64_t NamedLock::readWord() {
    std::uint8_t buf[kWordSize] = {};
    // A short file reads as a free lock.
    if (pread(fd_, buf, sizeof buf, kWordOffset) < 0) return 0;
    return std::uint64_t{loadLe32(buf)} | (std::uint64_t{loadLe32(buf + 4)} << 32);
}

bool NamedLock::writeWord(std::uint64_t word) {
    std::uint8_t buf[kWordSize];
    storeLe32(buf, static_cast<std::uint32_t>(word));
    storeLe32(buf + 4, static_cast<std::uint32_t>(word >> 32));
    return pwrite(fd_, buf, sizeof buf, kWordOffset) == static_cast<ssize_t>(sizeof buf);
}

std::uint32_t NamedLock::readHolderPid() {
    std::uint8_t buf[4] = {};
    if (pread(fd_, buf, sizeof buf, kPidOffset) != static_cast<ssize_t>(sizeof buf)) return 0;
    return loadLe32(buf);
}

bool NamedLock::slotAlive(std::uint32_t slot) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kSlotBase + static_cast<off_t>(slot);
    fl.l_len = 1;
    // An error counts as alive: nothing is taken over on a guess.
    if (fcntl(fd_, F_OFD_GETLK, &fl) != 0) return true;
    return fl.l_type != F_UNLCK;
}

bool NamedLock::tryTake(bool& failed) {
    if (!breakable_) {
        if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        failed = errno != EWOULDBLOCK && errno != EINTR;
        return false;
    }
    if (!lockWord()) {
        failed = errno != EINTR;
        return false;
    }
    const std::uint64_t word = readWord();
    const std::uint32_t owner = static_cast<std::uint32_t>(word);
    bool taken = false;
    // Our own slot cannot hold it here: this object is not taken (see lock()).
    if (owner == 0 || owner == slot_ || !slotAlive(owner)) {
        const std::uint64_t mine = (((word >> 32) + 1) << 32) | slot_;
        std::uint8_t pid[4];
        storeLe32(pid, static_cast<std::uint32_t>(getpid()));
        // The holder's process id first: whoever sees the new word sees it.
        if (pwrite(fd_, pid, sizeof pid, kPidOffset) == static_cast<ssize_t>(sizeof pid) && writeWord(mine)) {
            ownWord_ = mine;
            taken = true;
        } else {
            failed = true;
        }
    }
    unlockWord();
    return taken;
}

NamedLock::~NamedLock() {
    // Closing the files drops the flock and any ticket.
    ::close(queueFd_);
    ::close(fd_);
}

bool NamedLock::drawTicket(std::uint64_t& ticket) {
    // The counter lock is held for a read and a write only; a holder that
    // dies loses it to the kernel, one that keeps it fails the draw.
    if (!briefRangeLock(queueFd_, kCounterOffset, kCounterSize)) return false;
    std::uint8_t buf[kCounterSize] = {};
    bool ok = pread(queueFd_, buf, sizeof buf, kCounterOffset) >= 0;  // a new file reads short: ticket 0
    std::uint64_t next = std::uint64_t{loadLe32(buf)} | (std::uint64_t{loadLe32(buf + 4)} << 32);
    if (next >= kTicketLimit) next = 0;
    if (ok) {
        // Our ticket's range is taken before the counter moves on, so every
        // ticket below the counter is either held or done.
        ok = rangeLock(queueFd_, F_OFD_SETLK, F_WRLCK, kTicketBase + static_cast<off_t>(next), 1);
    }
    if (ok) {
        storeLe32(buf, static_cast<std::uint32_t>(next + 1));
        storeLe32(buf + 4, static_cast<std::uint32_t>((next + 1) >> 32));
        if (pwrite(queueFd_, buf, sizeof buf, kCounterOffset) != static_cast<ssize_t>(sizeof buf)) {
            rangeLock(queueFd_, F_OFD_SETLK, F_UNLCK, kTicketBase + static_cast<off_t>(next), 1);
            ok = false;
        }
    }
    rangeLock(queueFd_, F_OFD_SETLK, F_UNLCK, kCounterOffset, kCounterSize);
    if (ok) ticket = next;
    return ok;
}

bool NamedLock::firstInQueue(std::uint64_t ticket, bool& failed) {
    if (ticket == 0) return true;  // a length of 0 would mean "to the end"
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kTicketBase;
    fl.l_len = static_cast<off_t>(ticket);
    if (fcntl(queueFd_, F_OFD_GETLK, &fl) != 0) {
        failed = errno != EINTR;
        return false;
    }
    return fl.l_type == F_UNLCK;
}

void NamedLock::dropTicket(std::uint64_t ticket) {
    rangeLock(queueFd_, F_OFD_SETLK, F_UNLCK, kTicketBase + static_cast<off_t>(ticket), 1);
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
    auto giveUp = [&](LockResult r) {
        std::lock_guard<std::mutex> g(mutex_);
        localHeld_ = false;
        released_.notify_one();
        return r;
    };
    // The object is ours inside the process; now a place in the queue, then
    // the file, by polling with a short growing pause.
    std::uint64_t ticket = 0;
    if (!drawTicket(ticket)) return giveUp(LockResult::Failed);
    constexpr auto kFirstPause = std::chrono::microseconds(200);
    auto pause = kFirstPause;
    bool wasFirst = false;
    for (;;) {
        bool failed = false;
        const bool first = firstInQueue(ticket, failed);
        if (first && !wasFirst) pause = kFirstPause;  // our turn has come: the holder may be about to leave
        wasFirst = first;
        if (first && tryTake(failed)) {
            dropTicket(ticket);
            std::lock_guard<std::mutex> g(mutex_);
            fileHeld_ = true;
            return LockResult::Acquired;
        }
        if (failed) {
            dropTicket(ticket);
            return giveUp(LockResult::Failed);
        }
        Clock::time_point now = Clock::now();
        if (!forever && now >= deadline) {
            dropTicket(ticket);
            return giveUp(LockResult::Timeout);
        }
        auto step = pause;
        if (!forever) step = std::min(step, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now));
        std::this_thread::sleep_for(step);
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

bool NamedLock::unlock() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!fileHeld_) return false;
    if (breakable_) {
        if (!lockWord()) return false;
        // Taken over meanwhile: the word is the new holder's.
        const std::uint64_t word = readWord();
        const bool ours = word == ownWord_;
        const bool written = !ours || writeWord(((word >> 32) + 1) << 32);
        unlockWord();
        if (!written) return false;
    } else if (flock(fd_, LOCK_UN) != 0) {
        return false;
    }
    fileHeld_ = false;
    localHeld_ = false;
    released_.notify_one();
    return true;
}

bool NamedLock::forceRelease() {
    if (!breakable_) return false;
    std::lock_guard<std::mutex> g(mutex_);
    if (!lockWord()) return false;
    const std::uint64_t word = readWord();
    bool released = false;
    if (static_cast<std::uint32_t>(word) != 0) {
        released = writeWord(((word >> 32) + 1) << 32);
        if (released && fileHeld_ && word == ownWord_) {
            fileHeld_ = false;
            localHeld_ = false;
            released_.notify_one();
        }
    }
    unlockWord();
    return released;
}

bool NamedLock::forceReleaseIfStopped() {
    if (!breakable_) return false;
    std::lock_guard<std::mutex> g(mutex_);
    if (!lockWord()) return false;
    // Under the word's range lock the holder can neither give the lock back
    // nor take it again: the word and the process id belong together.
    const std::uint64_t word = readWord();
    const std::uint32_t owner = static_cast<std::uint32_t>(word);
    bool released = false;
    if (owner != 0 && !(fileHeld_ && word == ownWord_) && processStopped(readHolderPid())) {
        released = writeWord(((word >> 32) + 1) << 32);
    }
    unlockWord();
    return released;
}

bool NamedLock::held() const {
    std::lock_guard<std::mutex> g(mutex_);
    return fileHeld_;
}

}  // namespace corvan::platform
