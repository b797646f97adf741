#include "platform/named_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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
constexpr off_t kSlotBase = 4096;
constexpr std::uint32_t kSlotLimit = 1u << 16;
constexpr off_t kHoldBase = kSlotBase + kSlotLimit;
// Past this many record locks on the hold bytes (no state the lock's own
// users make) the holders are read from the kernel's list at once; past this
// many processes among them, the lock counts as kept.
constexpr std::size_t kHolderLimit = 64;
constexpr std::size_t kProcessLimit = 4096;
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

// What /proc says of another process: whether it could be read, whether the
// process is stopped (by a signal or a tracer) and whether it runs as root.
struct ProcessState {
    bool known = false;
    bool stopped = false;
    bool root = false;
};

ProcessState processState(pid_t pid) {
    ProcessState state;
    // 0: a process of another pid namespace; -1: an open-file-description
    // lock, whose owner the kernel does not name.
    if (pid <= 0) return state;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return state;
    buf[n] = '\0';
    const char* st = std::strstr(buf, "\nState:\t");
    const char* uid = std::strstr(buf, "\nUid:\t");
    unsigned realUid = 0, effectiveUid = 0;
    if (st == nullptr || uid == nullptr || std::sscanf(uid + 6, "%u %u", &realUid, &effectiveUid) != 2) return state;
    state.known = true;
    state.stopped = st[8] == 'T' || st[8] == 't';
    state.root = effectiveUid == 0;
    return state;
}

// The holders of a breakable lock's file in other processes, as the kernel
// knows them: the record locks on the hold bytes (see named_lock.h).
struct Holders {
    bool any = false;         // someone holds a hold byte
    bool allStopped = false;  // every one of them is a stopped process
    bool keeps = false;       // one of them may not be passed over: a running
                              // root process, or one the kernel or /proc
                              // will not name
};

// The processes that keep a hold byte of the file at `fd`, from the list
// of every lock the kernel keeps (/proc/locks): one read however many locks
// a member put there. False when the list cannot be read.
bool holdersFromLockList(int fd, std::set<pid_t>& pids) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    FILE* list = std::fopen("/proc/locks", "re");
    if (list == nullptr) return false;
    char line[256];
    while (std::fgets(line, sizeof line, list) != nullptr) {
        // "N: POSIX  ADVISORY  WRITE <pid> <maj:min:ino> <start> <end|EOF>";
        // a waiter's line has "->" after the number.
        char kind[16], mode[16], type[16], where[64], endText[32];
        long long pid = 0, start = 0;
        if (std::strstr(line, "->") != nullptr) continue;
        const char* rest = std::strchr(line, ':');
        if (rest == nullptr || std::sscanf(rest + 1, "%15s %15s %15s %lld %63s %lld %31s", kind, mode, type, &pid,
                                           where, &start, endText) != 7) {
            continue;
        }
        if (std::strcmp(kind, "POSIX") != 0 || std::strcmp(where, file) != 0) continue;
        const long long end = std::strcmp(endText, "EOF") == 0 ? kHoldBase + kSlotLimit : std::atoll(endText);
        if (end < kHoldBase + 1 || start >= kHoldBase + kSlotLimit) continue;
        pids.insert(static_cast<pid_t>(pid));
        if (pids.size() > kProcessLimit) break;
    }
    std::fclose(list);
    return true;
}

Holders otherHolders(int fd) {
    Holders h;
    std::set<pid_t> pids;
    // F_GETLK names one conflicting lock of a range; the parts of the range
    // either side of it are asked again. Past a few locks (a member may put
    // many there) the kernel's whole list is read instead.
    std::vector<std::pair<off_t, off_t>> ranges{{kHoldBase + 1, kHoldBase + kSlotLimit}};
    std::size_t found = 0;
    while (!ranges.empty()) {
        const auto [from, to] = ranges.back();
        ranges.pop_back();
        if (from >= to) continue;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = from;
        fl.l_len = to - from;
        if (fcntl(fd, F_GETLK, &fl) != 0) {
            h.any = h.keeps = true;
            return h;
        }
        if (fl.l_type == F_UNLCK) continue;
        if (++found > kHolderLimit) {
            pids.clear();
            if (!holdersFromLockList(fd, pids)) {
                h.any = h.keeps = true;
                return h;
            }
            pids.erase(getpid());  // this process's holders are its own to know
            break;
        }
        pids.insert(fl.l_pid);
        const off_t start = std::max(from, fl.l_start);
        const off_t end = fl.l_len == 0 ? to : std::min(to, fl.l_start + fl.l_len);
        ranges.emplace_back(from, start);
        ranges.emplace_back(end, to);
    }
    h.any = found != 0;
    h.allStopped = !pids.empty();
    if (pids.size() > kProcessLimit) {
        h.keeps = true;
        h.allStopped = false;
        return h;
    }
    for (pid_t pid : pids) {
        // No holder of ours takes an open-file-description lock (-1), and a
        // process of another pid namespace (0) is not this one's root.
        if (pid <= 0) {
            h.allStopped = false;
            continue;
        }
        const ProcessState s = processState(pid);
        if (!s.known || !s.stopped) h.allStopped = false;
        if (!s.known || (s.root && !s.stopped)) h.keeps = true;
    }
    return h;
}

// What this process knows of its own breakable lock objects, per lock file.
// A hold byte is a process's record lock (F_SETLK), which the kernel drops
// when the process closes any descriptor of the file: so the descriptor of
// an object that goes is kept, its own locks given back, until the last
// object of the file in this process goes, and the next object of the file
// takes it up rather than opening the file again.
struct LocalFile {
    pid_t pid = 0;                    // a child after a fork starts afresh
    long objects = 0;                 // live objects of this file
    std::vector<int> spare;           // descriptors of objects that are gone
    std::set<std::uint32_t> holding;  // slots of the objects that hold the lock
};

using FileKey = std::pair<dev_t, ino_t>;

std::mutex localMutex;

LocalFile& localFile(const FileKey& key) {
    static auto* files = new std::map<FileKey, LocalFile>;  // outlives objects in static storage
    LocalFile& f = (*files)[key];
    if (f.pid != getpid()) {
        f = LocalFile{};
        f.pid = getpid();
    }
    return f;
}

// A descriptor of the file at `p` that an object of this process left.
int takeSpare(const std::filesystem::path& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    std::lock_guard<std::mutex> g(localMutex);
    LocalFile& f = localFile({st.st_dev, st.st_ino});
    if (f.spare.empty()) return -1;
    const int fd = f.spare.back();
    f.spare.pop_back();
    return fd;
}

// Counts a descriptor of a breakable lock's file in; its key.
FileKey enterFile(int fd) {
    struct stat st {};
    fstat(fd, &st);
    const FileKey key{st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> g(localMutex);
    ++localFile(key).objects;
    return key;
}

// Counts it out: its locks are given back, and it is kept for the next
// object while another object of the file lives.
void leaveFile(const FileKey& key, int fd) {
    rangeLock(fd, F_OFD_SETLK, F_UNLCK, 0, 0);
    std::lock_guard<std::mutex> g(localMutex);
    LocalFile& f = localFile(key);
    if (--f.objects > 0) {
        f.spare.push_back(fd);
        return;
    }
    for (int s : f.spare) ::close(s);
    f = LocalFile{};
    f.pid = getpid();
    ::close(fd);
}

bool heldHere(const FileKey& key) {
    std::lock_guard<std::mutex> g(localMutex);
    return !localFile(key).holding.empty();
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
    int fd = breakable ? takeSpare(p) : -1;
    if (fd < 0) fd = openLockFile(p, gid, perUser, ec);
    if (fd < 0) return nullptr;
    std::filesystem::path q = p;
    q += ".queue";
    int queueFd = openLockFile(q, gid, perUser, ec);
    std::unique_ptr<NamedLock> lock(new NamedLock(fd, queueFd, std::move(p)));
    if (breakable) {
        lock->breakable_ = true;
        const FileKey key = enterFile(fd);
        lock->dev_ = key.first;
        lock->ino_ = key.second;
    }
    if (queueFd < 0) return nullptr;
    if (!breakable) return lock;
    // A free slot byte of our own for as long as this object lives, whose
    // hold byte nobody keeps.
    for (std::uint32_t s = 1; s < kSlotLimit && lock->slot_ == 0; ++s) {
        if (rangeLock(fd, F_OFD_SETLK, F_WRLCK, kSlotBase + static_cast<off_t>(s), 1)) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = kHoldBase + static_cast<off_t>(s);
            fl.l_len = 1;
            if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK) {
                lock->slot_ = s;
            } else {
                rangeLock(fd, F_OFD_SETLK, F_UNLCK, kSlotBase + static_cast<off_t>(s), 1);
            }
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
    // A word that says the lock is free is only the word: any member may have
    // written it. A holder of this process that nobody freed, or a running
    // root process that holds a hold byte, still has the lock.
    if ((owner == 0 || owner == slot_ || !slotAlive(owner)) && !heldHere({dev_, ino_}) && !otherHolders(fd_).keeps) {
        const std::uint64_t mine = (((word >> 32) + 1) << 32) | slot_;
        if (!rangeLock(fd_, F_SETLK, F_WRLCK, holdByte(), 1)) {
            failed = true;  // someone keeps our hold byte
        } else if (!writeWord(mine)) {
            rangeLock(fd_, F_SETLK, F_UNLCK, holdByte(), 1);
            failed = true;
        } else {
            std::lock_guard<std::mutex> g(localMutex);
            localFile({dev_, ino_}).holding.insert(slot_);
            ownWord_ = mine;
            taken = true;
        }
    }
    unlockWord();
    return taken;
}

void NamedLock::dropHold(std::uint32_t slot) {
    rangeLock(fd_, F_SETLK, F_UNLCK, kHoldBase + static_cast<off_t>(slot), 1);
    std::lock_guard<std::mutex> g(localMutex);
    localFile({dev_, ino_}).holding.erase(slot);
}

off_t NamedLock::holdByte() const { return kHoldBase + static_cast<off_t>(slot_); }

NamedLock::~NamedLock() {
    // Closing the files drops the flock and any ticket; a breakable lock's
    // own hold goes first, and its file is kept for the process's other
    // objects of it (see LocalFile).
    if (queueFd_ >= 0) ::close(queueFd_);
    if (!breakable_) {
        ::close(fd_);
        return;
    }
    if (slot_ != 0) dropHold(slot_);
    leaveFile({dev_, ino_}, fd_);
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
    // Earlier tickets go first, but only for a while. A waiter with a
    // ticket polls every few milliseconds, so it takes a free lock at once;
    // tickets still ahead of us after kQueuePatience are kept by someone who
    // does not take it (a stopped process, or a member who locks ticket
    // bytes of the group's queue file to hold everybody else off). Past that
    // the lock is tried every round whatever the queue says: it is free or
    // it is not, and a held lock still refuses us.
    constexpr auto kFirstPause = std::chrono::microseconds(200);
    constexpr auto kQueuePatience = std::chrono::milliseconds(250);
    const Clock::time_point queuedAt = Clock::now();
    auto pause = kFirstPause;
    bool wasFirst = false;
    for (;;) {
        bool failed = false;
        const bool first = firstInQueue(ticket, failed) || Clock::now() - queuedAt >= kQueuePatience;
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
        if (written) dropHold(slot_);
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
    std::set<std::uint32_t> here;
    {
        std::lock_guard<std::mutex> l(localMutex);
        here = localFile({dev_, ino_}).holding;
    }
    const Holders others = otherHolders(fd_);
    bool released = false;
    // A running root process's hold is never broken from outside it.
    if (!others.keeps && (static_cast<std::uint32_t>(word) != 0 || !here.empty() || others.any)) {
        released = writeWord(((word >> 32) + 1) << 32);
        if (released) {
            // This process's holders lose their hold bytes; their own later
            // unlock then finds the word moved on and leaves it alone.
            for (std::uint32_t s : here) dropHold(s);
            if (fileHeld_ && here.count(slot_) != 0) {
                fileHeld_ = false;
                localHeld_ = false;
                released_.notify_one();
            }
        }
    }
    unlockWord();
    return released;
}

bool NamedLock::forceReleaseIfStopped() {
    if (!breakable_) return false;
    std::lock_guard<std::mutex> g(mutex_);
    if (!lockWord()) return false;
    // Under the word's range lock no holder can give the lock back or take
    // it. Who holds it is the kernel's to say: the hold bytes' record locks
    // name their processes; a holder in this process runs, since it asks.
    const std::uint64_t word = readWord();
    const Holders others = otherHolders(fd_);
    bool released = false;
    if (static_cast<std::uint32_t>(word) != 0 && !heldHere({dev_, ino_}) && others.any && others.allStopped) {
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
