#include "service/host/instance_guard.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/instance.h"
#include "platform/shared_folder_file.h"  // describeFileType
#include "platform/unique_fd.h"

namespace corvan::service {

namespace {

// Rounds of looking at the lock's name before a start gives up: each round
// ends only when another starter changed the name meanwhile.
constexpr int kTakeRounds = 16;
// Exchanges a starter makes to get its own file back after it found another
// starter's file where it expected the leftover (see takeOver).
constexpr int kGiveBackRounds = 1000;
// Looks, 10 ms apart, at a lock another start is still taking.
constexpr int kStartWaits = 500;

// The system calls themselves: glibc 2.36's <sys/pidfd.h> declares its
// wrappers without C linkage.
int openProcess(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalProcess(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

using platform::Fd;

std::string octal(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string lastError() { return std::strerror(errno); }

std::string groupName(gid_t gid) {
    const group* g = ::getgrgid(gid);
    return g ? std::string(g->gr_name) : std::to_string(gid);
}

std::string randomSuffix() {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        r = static_cast<std::uint64_t>(::getpid()) * 2654435761u ^ static_cast<std::uint64_t>(::time(nullptr));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
    return text;
}

// "a directory, owner uid 1000, mode 2770": what was found at a name.
std::string describe(const struct stat& st) {
    return platform::describeFileType(st.st_mode) + ", owner uid " + std::to_string(st.st_uid) + ", mode " +
           octal(st.st_mode) + (st.st_nlink > 1 && !S_ISDIR(st.st_mode) ? ", " + std::to_string(st.st_nlink) + " links" : "");
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The lock file as this version makes it.
bool isOwnLockFile(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
           (st.st_mode & 07777) == kServiceLockMode;
}

// ---- who holds a lock ------------------------------------------------------

enum class HolderKind { None, Service, Other, Unknown };

struct Holder {
    HolderKind kind = HolderKind::None;
    pid_t pid = 0;
};

// The file name of this program, " (deleted)" cut off (a program replaced
// while it runs).
std::string programName(const std::string& link) {
    std::string name = std::filesystem::path(link).filename().string();
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
        name.erase(name.size() - deleted.size());
    return name;
}

std::string ownProgramName() {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("corvan-service") : programName(link.string());
}

// Whether the process `pid` that the kernel names as a holder is a service
// of this instance: this program, run by this user. The process's folder in
// /proc is opened once, so both answers are about one process.
HolderKind classify(pid_t pid) {
    if (pid <= 0) return HolderKind::Unknown;  // -1: an open-file lock; 0: not visible here
    const std::string dir = "/proc/" + std::to_string(pid);
    Fd proc(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (proc.fd < 0) {
        // Gone (its locks with it), unless /proc itself is missing.
        return errno == ENOENT && ::access("/proc/self/exe", F_OK) == 0 ? HolderKind::Other : HolderKind::Unknown;
    }
    char link[4096];
    const ssize_t n = ::readlinkat(proc.fd, "exe", link, sizeof link - 1);
    if (n <= 0) return errno == ENOENT ? HolderKind::Other : HolderKind::Unknown;
    link[n] = '\0';
    if (programName(link) != ownProgramName()) return HolderKind::Other;
    Fd status(::openat(proc.fd, "status", O_RDONLY | O_CLOEXEC));
    if (status.fd < 0) return HolderKind::Unknown;
    char text[4096];
    const ssize_t got = ::read(status.fd, text, sizeof text - 1);
    if (got <= 0) return HolderKind::Unknown;
    text[got] = '\0';
    const char* uid = std::strstr(text, "\nUid:");
    unsigned real = 0, effective = 0;
    if (uid == nullptr || std::sscanf(uid, "\nUid: %u %u", &real, &effective) != 2) return HolderKind::Unknown;
    return effective == ::geteuid() ? HolderKind::Service : HolderKind::Other;
}

// The worse of two findings: a service first, then one that cannot be told.
Holder worse(Holder a, Holder b) {
    auto rank = [](HolderKind k) {
        switch (k) {
            case HolderKind::Service: return 3;
            case HolderKind::Unknown: return 2;
            case HolderKind::Other: return 1;
            case HolderKind::None: return 0;
        }
        return 0;
    };
    return rank(b.kind) > rank(a.kind) ? b : a;
}

// The holder of a record lock on the open file: the kernel's answer. An
// open-file lock reports no process (-1): services never take one, and a
// service's write lock leaves room for no other lock, so such a holder is
// no service.
Holder recordHolder(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &probe) != 0) return {HolderKind::Unknown, 0};
    if (probe.l_type == F_UNLCK) return {};
    if (probe.l_pid == -1) return {HolderKind::Other, 0};
    const HolderKind kind = classify(probe.l_pid);
    return {kind, kind == HolderKind::Service ? probe.l_pid : 0};
}

// The holders of flock locks on the file `st` (what an earlier version of
// the service took) from /proc/locks: the kernel's list. nullopt when none is
// listed (a holder that let go meanwhile).
std::optional<Holder> flockHolder(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    if (!locks) return Holder{HolderKind::Unknown, 0};
    std::optional<Holder> found;
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not a holder
        char kind[16] = {}, mode[16] = {}, access[16] = {};
        int pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        const char* rest = std::strchr(line.c_str(), ':');
        if (rest == nullptr ||
            std::sscanf(rest + 1, " %15s %15s %15s %d %x:%x:%lu", kind, mode, access, &pid, &major, &minor, &inode) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || major != ::major(st.st_dev) ||
            minor != ::minor(st.st_dev))
            continue;
        const HolderKind k = classify(pid);
        const Holder h{k, k == HolderKind::Service ? pid : 0};
        found = found ? worse(*found, h) : h;
    }
    return found;
}

// Who holds a lock of any kind on the open regular file `fd`. Tries the
// flock itself: when it is free, the caller holds it afterwards with
// `keepFlock` (an earlier version's service, which knows only flock, is
// then kept out too).
Holder holderOf(int fd, const struct stat& st, bool keepFlock) {
    const Holder h = recordHolder(fd);
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!keepFlock) ::flock(fd, LOCK_UN);
            return h;
        }
        if (errno != EWOULDBLOCK) break;
        if (const std::optional<Holder> f = flockHolder(st)) return worse(h, *f);
    }
    return worse(h, {HolderKind::Unknown, 0});
}

// Looks at the lock file in `runtime` from outside: nullopt when it cannot
// be opened (`why` set unless there is none).
std::optional<Holder> inspect(const std::filesystem::path& runtime, std::string& why) {
    const std::filesystem::path file = runtime / kServiceLockFile;
    Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (fd.fd < 0) {
        if (errno != ENOENT) why = "cannot open the service lock " + file.string() + ": " + lastError();
        return std::nullopt;
    }
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Holder{};
    return holderOf(fd.fd, st, false);
}

// ---- taking the lock ---------------------------------------------------------

// A file of our own under a fresh name in the runtime folder, locked before
// it ever stands under the lock's name.
struct FreshLock {
    Fd fd;
    std::string name;
    struct stat st {};
};

bool makeFresh(int dir, FreshLock& fresh, std::string& error) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        fresh.name = std::string(kServiceLockFile) + ".new-" + randomSuffix();
        fresh.fd.fd = ::openat(dir, fresh.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                               kServiceLockMode);
        if (fresh.fd.fd >= 0) break;
        if (errno != EEXIST) {
            error = "cannot make a service lock file: " + lastError();
            return false;
        }
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fresh.fd.fd < 0 || ::fchmod(fresh.fd.fd, kServiceLockMode) != 0 || ::fcntl(fresh.fd.fd, F_SETLK, &lock) != 0 ||
        ::fstat(fresh.fd.fd, &fresh.st) != 0) {
        error = "cannot make a service lock file: " + lastError();
        if (fresh.fd.fd >= 0) ::unlinkat(dir, fresh.name.c_str(), 0);
        return false;
    }
    (void)::flock(fresh.fd.fd, LOCK_EX | LOCK_NB);
    return true;
}

// Removes what stands under `name` (a folder that is not empty is moved
// aside); the line to log, or "" when it could not be removed.
std::string dispose(int dir, const std::filesystem::path& runtime, const std::string& name, const struct stat& st,
                    const std::filesystem::path& shownAs, const std::string& role) {
    const std::string what = shownAs.string() + " (" + describe(st) + ") was not " + role;
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) return what + ": removed";
    const int removeError = errno;
    if (S_ISDIR(st.st_mode)) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::string moved = shownAs.filename().string() + ".moved-" + randomSuffix();
            if (::renameat2(dir, name.c_str(), dir, moved.c_str(), RENAME_NOREPLACE) == 0)
                return what + ": moved aside to " + (runtime / moved).string();
            if (errno != EEXIST) break;
        }
    } else {
        errno = removeError;
    }
    return what + " and could not be removed: " + lastError();
}

enum class Round { Taken, Again, Failed };

// Puts `fresh` in place of the leftover `found` (pinned by `pinned`) with
// one atomic exchange. Several starters may do this at once, each having
// judged the same leftover: the one whose exchange brings the leftover out
// has the lock. Any other brought out a file a starter put there; it
// exchanges again until its own file is back in its hands, so that the
// name ends with the file of the one who has the lock, and only then lets
// its own file go. A file of the form this version makes is never taken
// out of the way: a running service's lock stays where it is.
Round takeOver(int dir, const std::filesystem::path& runtime, const struct stat& found, FreshLock& fresh,
               std::vector<std::string>& notes, std::string& error) {
    if (::renameat2(dir, fresh.name.c_str(), dir, kServiceLockFile, RENAME_EXCHANGE) != 0) {
        const int why = errno;
        ::unlinkat(dir, fresh.name.c_str(), 0);
        if (why == ENOENT) return Round::Again;
        error = "cannot put a service lock file in place: " + std::string(std::strerror(why));
        return Round::Failed;
    }
    struct stat out {};
    if (::fstatat(dir, fresh.name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(out, found)) {
        const std::string line = dispose(dir, runtime, fresh.name, out, runtime / kServiceLockFile,
                                         "a service lock as this version makes it");
        notes.push_back(line);
        return Round::Taken;
    }
    for (int round = 0; round < kGiveBackRounds; ++round) {
        if (::renameat2(dir, fresh.name.c_str(), dir, kServiceLockFile, RENAME_EXCHANGE) != 0) break;
        if (::fstatat(dir, fresh.name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(out, fresh.st)) {
            ::unlinkat(dir, fresh.name.c_str(), 0);
            return Round::Again;
        }
    }
    // Never seen outside a test of it: this starter cannot hand back what it
    // holds. It ends, and the kernel releases its file's lock.
    error = "the service lock " + (runtime / kServiceLockFile).string() +
            " kept changing hands while this start put a leftover out of the way; start again";
    return Round::Failed;
}

// A file under the lock's name is empty from its making until its holder
// has the lock for good: another starter's file seen during an exchange
// (see takeOver) is empty, and its holder is not the service.
bool markTaken(int fd) { return ::pwrite(fd, "\n", 1, 0) == 1; }

// Starts of the instance look at the lock's name one at a time: each holds
// a flock on the runtime folder while it does (released when `dir` closes).
// Only a starter is waited for, and only so long; a holder that is no
// service (anybody may open the folder to read it) is not waited for at
// all. Without the turn, the exchange in takeOver still keeps two starts
// that meet a leftover at once apart.
void takeTurn(int dir) {
    for (int wait = 0; wait < kStartWaits; ++wait) {
        if (::flock(dir, LOCK_EX | LOCK_NB) == 0) return;
        struct stat st {};
        if (errno != EWOULDBLOCK || ::fstat(dir, &st) != 0) return;
        const std::optional<Holder> h = flockHolder(st);
        if (h && h->kind != HolderKind::Service) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string heldByService(pid_t pid) {
    return "another corvan-service of instance " + platform::instanceName() + " runs (PID " + std::to_string(pid) +
           "): this one does not start";
}

}  // namespace

bool CloseRuntimeFolder(const std::filesystem::path& runtime, std::vector<std::string>& notes, std::string& error) {
    bool made = false;
    struct stat st {};
    if (::lstat(runtime.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot use the runtime folder " + runtime.string() + ": " + lastError();
            return false;
        }
        std::error_code ec;
        if (runtime.has_parent_path()) std::filesystem::create_directories(runtime.parent_path(), ec);
        if (ec || (::mkdir(runtime.c_str(), 0700) != 0 && errno != EEXIST)) {
            error = "cannot make the runtime folder " + runtime.string() + ": " + (ec ? ec.message() : lastError());
            return false;
        }
        made = true;
    }
    Fd fd(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        error = "cannot use the runtime folder " + runtime.string() + ": " +
                (errno == ELOOP || errno == ENOTDIR ? std::string("not a folder (a link or a file)") : lastError());
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        if (st.st_uid == 0) return true;  // root's, and we are not root: nothing to close
        error = "the runtime folder " + runtime.string() + " belongs to another account (uid " +
                std::to_string(st.st_uid) + ")";
        return false;
    }
    const mode_t was = st.st_mode & 07777;
    if (was != kRuntimeFolderMode && ::fchmod(fd.fd, kRuntimeFolderMode) != 0) {
        error = "cannot close the runtime folder " + runtime.string() + " (mode " + octal(was) + "): " + lastError();
        return false;
    }
    if (!made && was != kRuntimeFolderMode)
        notes.push_back(runtime.string() + " had group " + groupName(st.st_gid) + " and mode " + octal(was) +
                        ": given mode " + octal(kRuntimeFolderMode));
    return true;
}

std::unique_ptr<InstanceLock> InstanceLock::commit(int fd, const std::filesystem::path& file, std::string& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (st.st_size == 0 && !markTaken(fd))) {
        error = "cannot write the service lock " + file.string() + ": " + lastError();
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

std::unique_ptr<InstanceLock> InstanceLock::take(const std::filesystem::path& runtime, std::vector<std::string>& notes,
                                                 std::string& error, std::optional<pid_t>* running) {
    const std::filesystem::path file = runtime / kServiceLockFile;
    Fd dir(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        error = "cannot use the runtime folder " + runtime.string() + ": " + lastError();
        return nullptr;
    }
    takeTurn(dir.fd);
    int waits = 0;
    for (int round = 0; round < kTakeRounds; ++round) {
        // What stands under the name, held open so that its inode cannot be
        // another file's while we look at it.
        Fd pinned(::openat(dir.fd, kServiceLockFile, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat found {};
        if (pinned.fd < 0) {
            if (errno != ENOENT) {
                error = "cannot open the service lock " + file.string() + ": " + lastError();
                return nullptr;
            }
            FreshLock fresh;
            if (!makeFresh(dir.fd, fresh, error)) return nullptr;
            if (::renameat2(dir.fd, fresh.name.c_str(), dir.fd, kServiceLockFile, RENAME_NOREPLACE) == 0)
                return commit(fresh.fd.release(), file, error);
            const int why = errno;
            ::unlinkat(dir.fd, fresh.name.c_str(), 0);
            if (why == EEXIST) continue;
            error = "cannot put the service lock " + file.string() + " in place: " + std::strerror(why);
            return nullptr;
        }
        if (::fstat(pinned.fd, &found) != 0) {
            error = "cannot use the service lock " + file.string() + ": " + lastError();
            return nullptr;
        }
        const bool own = isOwnLockFile(found);
        // A regular file of this user may be an earlier version's lock that a
        // service of it holds (flock), or ours: look who holds it.
        Fd fd;
        if (S_ISREG(found.st_mode) && found.st_uid == ::geteuid()) {
            fd.fd = ::openat(dir.fd, kServiceLockFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            struct stat opened {};
            if (fd.fd < 0 && errno != ENOENT) {
                error = "cannot open the service lock " + file.string() + ": " + lastError();
                return nullptr;
            }
            if (fd.fd < 0 || ::fstat(fd.fd, &opened) != 0 || !sameObject(opened, found)) continue;  // changed: look again
            const Holder h = holderOf(fd.fd, found, own);
            struct stat current {};
            if (h.kind == HolderKind::Service && own && ::fstat(fd.fd, &current) == 0 && current.st_size == 0 &&
                waits < kStartWaits) {
                // Another start's file, put there for a moment: look again.
                ++waits;
                --round;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (h.kind == HolderKind::Service) {
                error = heldByService(h.pid);
                if (running) *running = h.pid;
                return nullptr;
            }
            if (h.kind == HolderKind::Unknown) {
                error = "the service lock " + file.string() +
                        " is held by a process this one cannot see (another PID namespace, or no /proc): this one "
                        "does not start";
                return nullptr;
            }
            if (own) {
                struct flock lock {};
                lock.l_type = F_WRLCK;
                lock.l_whence = SEEK_SET;
                if (::fcntl(fd.fd, F_SETLK, &lock) == 0) {
                    struct stat now {};
                    // (Closing `pinned`, an O_PATH descriptor, leaves the lock alone.)
                    if (::fstatat(dir.fd, kServiceLockFile, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(now, found))
                        return commit(fd.release(), file, error);
                    continue;  // another starter's exchange under way: look again
                }
                if (errno != EAGAIN && errno != EACCES) {
                    error = "cannot take the service lock " + file.string() + ": " + lastError();
                    return nullptr;
                }
                if (recordHolder(fd.fd).kind != HolderKind::Other) continue;  // taken meanwhile: look again
                error = "the service lock " + file.string() + " is held by a process that is not a corvan-service of "
                        "instance " + platform::instanceName() + ": this one does not start";
                return nullptr;
            }
        }
        FreshLock fresh;
        if (!makeFresh(dir.fd, fresh, error)) return nullptr;
        switch (takeOver(dir.fd, runtime, found, fresh, notes, error)) {
            case Round::Taken: return commit(fresh.fd.release(), file, error);
            case Round::Again: continue;
            case Round::Failed:
                // The file may stand under the lock's name: it stays locked
                // (and this process ends) rather than free for a second one.
                (void)fresh.fd.release();
                return nullptr;
        }
    }
    error = "the service lock " + file.string() + " kept changing while this start looked at it; start again";
    return nullptr;
}

std::optional<pid_t> InstanceLock::holder(const std::filesystem::path& runtime) {
    std::string why;
    const auto h = inspect(runtime, why);
    if (h && h->kind == HolderKind::Service) return h->pid;
    return std::nullopt;
}

InstanceLock::~InstanceLock() {
    // The file stays: it is only ever used, never replaced, while it has the
    // form this version gives it. The kernel releases the lock.
    ::close(fd_);
}

bool MendRuntimeFolders(const std::filesystem::path& runtime, std::optional<gid_t> gid,
                        std::vector<std::string>& notes, std::string& error) {
    const std::filesystem::path locks = runtime / kLockFolder;
    Fd dir(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        error = "cannot use the runtime folder " + runtime.string() + ": " + lastError();
        return false;
    }
    struct stat st {};
    bool make = false;
    if (::fstatat(dir.fd, kLockFolder, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            error = "cannot use the lock folder " + locks.string() + ": " + lastError();
            return false;
        }
        make = true;
    } else if (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid() && st.st_uid == 0) {
        return true;  // root's, and we are not root: nothing to mend
    } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        // Nobody else makes names in the runtime folder: a member's folder
        // left from a time it was open, a file, a link.
        notes.push_back(dispose(dir.fd, runtime, kLockFolder, st, locks, "the service's lock folder"));
        make = true;
    }
    if (make && ::mkdirat(dir.fd, kLockFolder, 0700) != 0) {
        error = "cannot make the lock folder " + locks.string() + ": " + lastError();
        return false;
    }
    Fd fd(::openat(dir.fd, kLockFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || st.st_uid != ::geteuid()) {
        error = "cannot use the lock folder " + locks.string() + ": " + (fd.fd < 0 ? lastError() : "not its own");
        return false;
    }
    const gid_t wasGroup = st.st_gid;
    const mode_t wasMode = st.st_mode & 07777;
    if (gid && st.st_gid != *gid && ::fchown(fd.fd, static_cast<uid_t>(-1), *gid) != 0) {
        error = "cannot give " + locks.string() + " the lock group: " + lastError();
        return false;
    }
    // chown may clear the setgid bit: the mode comes after it.
    if (::fstat(fd.fd, &st) != 0 || ((st.st_mode & 07777) != kLockFolderMode && ::fchmod(fd.fd, kLockFolderMode) != 0)) {
        error = "cannot give " + locks.string() + " mode " + octal(kLockFolderMode) + ": " + lastError();
        return false;
    }
    if (!make && ((gid && wasGroup != *gid) || wasMode != kLockFolderMode))
        notes.push_back(locks.string() + " had group " + groupName(wasGroup) + " and mode " + octal(wasMode) +
                        ": given group " + groupName(gid.value_or(wasGroup)) + " and mode " +
                        octal(kLockFolderMode));
    return true;
}

StopOutcome StopRunningService(const std::filesystem::path& runtime, std::chrono::milliseconds wait, pid_t& pid,
                               std::string& error) {
    pid = 0;
    for (int round = 0; round < 4; ++round) {
        std::optional<Holder> h = inspect(runtime, error);
        if (!h) return error.empty() ? StopOutcome::NoneRuns : StopOutcome::Failed;
        if (h->kind == HolderKind::None) return StopOutcome::NoneRuns;
        if (h->kind != HolderKind::Service) return StopOutcome::NotAService;
        Fd process(openProcess(h->pid));
        if (process.fd < 0) {
            if (errno == ESRCH) continue;  // it ended meanwhile: look again
            error = "cannot reach PID " + std::to_string(h->pid) + ": " + lastError();
            return StopOutcome::Failed;
        }
        // Still the holder now that the descriptor is open: the descriptor is
        // the holder's, whatever becomes of the number afterwards.
        const std::optional<Holder> again = inspect(runtime, error);
        if (!again || again->kind != HolderKind::Service || again->pid != h->pid) continue;
        pid = h->pid;
        if (signalProcess(process.fd, SIGTERM) != 0) {
            if (errno == ESRCH) return StopOutcome::Stopped;
            error = "cannot signal PID " + std::to_string(pid) + ": " + lastError();
            return StopOutcome::Failed;
        }
        pollfd p{process.fd, POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return StopOutcome::StillRunning;
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) return StopOutcome::Stopped;
            if (n < 0 && errno != EINTR) {
                error = "cannot wait for PID " + std::to_string(pid) + ": " + lastError();
                return StopOutcome::Failed;
            }
        }
    }
    return StopOutcome::NoneRuns;
}

}  // namespace corvan::service
