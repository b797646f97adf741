// One service per instance, and the runtime folders it shares with its
// users given their owner, group and mode at every start.
//
//   <runtime>              machineRuntimeDir() (/run/<instance>, or
//                          CORVAN_RUNTIME_DIR): the service's own, mode 0755
//   <runtime>/service.lock the running service's lock: a record lock
//                          (fcntl F_SETLK) on the whole file, released by the
//                          kernel when the service ends; root's, mode 0600
//   <runtime>/locks        the machine-wide named locks: the lock group's,
//                          mode 2770
//
// A start goes in this order:
//   1. CloseRuntimeFolder: the runtime folder is made when missing; it must
//      be a real folder of this user (root); its mode becomes 0755 whatever
//      an earlier version or a hand left (2770 to the lock group, say). From
//      here on nobody else makes, renames or removes a name in it.
//   2. InstanceLock::take: the service lock. A file at its name that this
//      version did not make (another owner, a mode other than 0600, a link,
//      a folder, a FIFO, more than one link) is put out of the way with one
//      line, so a leftover or a member's plant never keeps a start out; a
//      file of the right form is only ever used, never replaced, so a
//      running service's lock stays where it is.
//   3. MendRuntimeFolders, once the lock is held: the lock folder gets its
//      group and mode; anything else at its name (a member's folder, a file,
//      a link) is moved aside or removed and the folder made anew, one line
//      each.
//
// Nobody but root can open the lock file, so nobody else can hold the lock.
// Who holds it is the kernel's word (F_GETLK, /proc/locks), never the file's
// bytes; a holder is called a running service of the instance only when it
// is also a process of this program and of this user (/proc/PID). Only such
// a PID is ever named, and StopRunningService signals only the process that
// holds the lock at the moment of the signal (a pidfd taken while it held
// it): a PID that has since gone to another process is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvan::service {

inline constexpr const char* kServiceLockFile = "service.lock";
inline constexpr const char* kLockFolder = "locks";
inline constexpr mode_t kServiceLockMode = 0600;
inline constexpr mode_t kRuntimeFolderMode = 0755;
inline constexpr mode_t kLockFolderMode = 02770;

// Step 1 above. Lines for what was changed go to `notes`; false with `error`
// set when the folder cannot be made, is not a real folder of this user (or
// of root), or cannot be closed.
bool CloseRuntimeFolder(const std::filesystem::path& runtime, std::vector<std::string>& notes,
                        std::string& error);

class InstanceLock {
public:
    // Step 2 above, in a runtime folder CloseRuntimeFolder has closed. Null
    // with `error` set when another service of the instance holds the lock
    // (`running` then receives its PID), when the holder cannot be told
    // apart, or when the lock file cannot be used. `notes` receives a line
    // for each thing put out of the way.
    static std::unique_ptr<InstanceLock> take(const std::filesystem::path& runtime, std::vector<std::string>& notes,
                                              std::string& error, std::optional<pid_t>* running = nullptr);
    // The PID of the running service of the instance that holds the lock in
    // `runtime`; nullopt when none does or none can be told (no right to
    // open the lock file, no /proc, a holder in another PID namespace).
    // Never for the process that holds the lock: closing the descriptor it
    // opens would release a record lock of this process.
    static std::optional<pid_t> holder(const std::filesystem::path& runtime);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    // The lock on `fd` is this service's for good: marked so in the file.
    static std::unique_ptr<InstanceLock> commit(int fd, const std::filesystem::path& file, std::string& error);
    int fd_;
};

// Step 3 above: gives the runtime folder's lock folder (made when missing)
// its mode and the lock group `gid` (nullopt: the group is left as it is).
// Lines for what was changed go to `notes`; false with `error` set when it
// cannot be made or mended.
bool MendRuntimeFolders(const std::filesystem::path& runtime, std::optional<gid_t> gid,
                        std::vector<std::string>& notes, std::string& error);

// Sends SIGTERM to the running service of the instance in `runtime` and
// waits up to `wait` for it to end.
enum class StopOutcome {
    Stopped,       // it ended
    NoneRuns,      // nothing holds the lock
    NotAService,   // the lock is held, but not by a service of the instance (nothing was signalled)
    StillRunning,  // signalled, but it had not ended within `wait`
    Failed,        // the lock or the process could not be reached (`error`)
};
StopOutcome StopRunningService(const std::filesystem::path& runtime, std::chrono::milliseconds wait, pid_t& pid,
                               std::string& error);

}  // namespace corvan::service
