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
// waiter keeps the others out. Nor does a live process that keeps tickets
// and never takes its turn (a stopped waiter, or a member locking ticket
// bytes of the group's queue file): a waiter honours earlier tickets for a
// quarter of a second, then tries the lock itself every round. A process
// that takes the flock without a ticket still excludes everybody; it just
// does not queue.
//
// Breakable locks (openBreakable) serve where a waiter must be able to take
// a lock over from a holder that is alive but no longer answers. They queue
// the same way, but the lock itself is an owner word in the lock file in
// place of the flock, and the kernel's record locks beside it say who
// holds it:
//
//   offset 0, 8 bytes   the owner word, little-endian: the holder's slot
//                       (low 32 bits, 0 = free) and a generation (high 32
//                       bits) that every change moves on; read and written
//                       under a write lock on these 8 bytes only
//   offset 4096 + s     one byte per holder slot s (from 1), write-locked by
//                       one open object for its whole life
//   offset 69632 + s    the hold byte of slot s: a process's record lock
//                       (F_SETLK, whose owner F_GETLK names by process id)
//                       from taking the lock until giving it back
//
// A lock whose owner's slot byte is no longer locked belongs to an object
// that is gone: the kernel dropped its slot with the process, so a dead
// holder is still passed over at once.
//
// Every member of the lock group may write the word, so the word alone
// never lets a waiter in: while a running root process keeps its hold byte,
// or another object of the waiter's own process holds the lock, the lock
// stays taken whatever the word says, and forceRelease refuses to break it.
// Between other accounts' processes the word decides, as the breaks need:
// a member who writes it can break into another member's hold, as the
// waiter's stale-holder probe may anyway. forceRelease frees the lock from
// any other holder, and from this process's holders (their hold bytes go
// too); the old holder's later unlock then leaves the word alone, since the
// generation has moved on. forceReleaseIfStopped frees it only when every
// process that keeps a hold byte is stopped (by a signal or a tracer), as
// the kernel names them and /proc tells: one that is merely slow keeps it,
// and no bytes in the file can name a stopped process in its place.
//
// A member may lock hold bytes too: an open-file-description lock names no
// process and counts for nothing, a member's process is no root holder, and
// past a few locks the holders are read from the kernel's list of locks
// (/proc/locks) in one go, so many of them neither hide a root holder nor
// keep waiters out of a free lock.
//
// A hold byte is a record lock of the process, which the kernel drops when
// the process closes any descriptor of the file; so an object's descriptor
// outlives it, with its own locks given back, until the process's last
// object of the file goes, and the next object of the file in the process
// takes it up.
//
// The lock directory has mode 2770 and the lock and queue files mode 0660;
// all belong to the configured lock group (see instance.h) when one is set.
#pragma once

#include <sys/types.h>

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
    // The same for a breakable lock. A name is used as one kind only.
    static std::unique_ptr<NamedLock> openBreakable(const std::string& name, std::error_code& ec,
                                                    const std::filesystem::path& dir = {});
    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits up to timeoutMs (negative: no limit; 0: a single try, which
    // fails while an earlier waiter is queued).
    LockResult lock(int timeoutMs);
    // Gives the lock back; false when it was not held. For a breakable lock
    // that was taken over meanwhile, true, and the new holder keeps it.
    bool unlock();
    bool held() const;
    // Breakable locks: frees the lock whoever holds it (this object too),
    // but a running root process of another process id keeps it; true when
    // it was held and is freed. Always false for the others.
    bool forceRelease();
    // Breakable locks: frees the lock when every process that holds it (a
    // hold byte, as the kernel names its owner) is stopped: state T or t in
    // /proc. A holder whose state cannot be read (a process hidden by the
    // proc mount, or of another pid namespace) counts as running, and so
    // does a holder in this process. True when freed; always false for the
    // others.
    bool forceReleaseIfStopped();

    const std::filesystem::path& path() const { return path_; }

private:
    NamedLock(int fd, int queueFd, std::filesystem::path path)
        : fd_(fd), queueFd_(queueFd), path_(std::move(path)) {}
    static std::unique_ptr<NamedLock> openKind(const std::string& name, std::error_code& ec,
                                               const std::filesystem::path& dir, bool breakable);

    // One try at the lock itself (the flock or the owner word); false when
    // someone else has it, with `failed` set on an I/O error.
    bool tryTake(bool& failed);
    // Breakable locks: the owner word, read and written under its range lock.
    bool lockWord();
    void unlockWord();
    std::uint64_t readWord();
    bool writeWord(std::uint64_t word);
    bool slotAlive(std::uint32_t slot);
    // Breakable locks: the hold byte of this object's slot; giving up a
    // slot's hold byte and its place among this process's holders.
    off_t holdByte() const;
    void dropHold(std::uint32_t slot);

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
    bool fileHeld_ = false;   // the flock (or the owner word) is ours
    bool breakable_ = false;
    std::uint32_t slot_ = 0;      // breakable: this object's holder slot
    std::uint64_t ownWord_ = 0;   // breakable: the owner word this object wrote when it took the lock
    dev_t dev_ = 0;               // breakable: the lock file, as this process's holders know it
    ino_t ino_ = 0;
};

// The file name a lock name maps to: letters, digits, '.', '_', '-' and '&'
// stay; every other byte becomes %XX, so distinct names never share a file.
// Queue files add ".queue" after it, so no lock name maps to one.
std::string lockFileName(const std::string& name);

}  // namespace corvan::platform
