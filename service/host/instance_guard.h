// One service per instance, and the runtime folders it shares with its
// users given their owner, group and mode at every start.
//
//   <runtime>              machineRuntimeDir() (/run/<instance>, or
//                          CORVAN_RUNTIME_DIR): the service's own, mode 0755
//   <runtime>/service.lock the running service's lock (flock, released by the
//                          kernel when it ends), holding its PID; mode 0644
//   <runtime>/locks        the machine-wide named locks: the lock group's,
//                          mode 2770
//
// Nobody but root writes the runtime folder, so nobody else can make, hold
// or swap the service's lock file. A lock left by a service that died is
// free again (the kernel released it): the next start takes it over. A
// folder of ours left with another group or mode (an earlier run as root
// without the lock group, a hand-made one) is mended, with one line each,
// so that members are never turned away by a leftover.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvan::service {

inline constexpr const char* kServiceLockFile = "service.lock";
inline constexpr mode_t kRuntimeFolderMode = 0755;
inline constexpr mode_t kLockFolderMode = 02770;

class InstanceLock {
public:
    // Takes the instance's service lock in `runtime` (made when missing).
    // Null with `error` set when another service of the instance holds it
    // (the message names its PID) or the lock file cannot be used.
    static std::unique_ptr<InstanceLock> take(const std::filesystem::path& runtime, std::string& error);
    // The PID of the service that holds the lock in `runtime`; nullopt when
    // none does.
    static std::optional<pid_t> holder(const std::filesystem::path& runtime);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

// Gives the runtime folder and its lock folder (made when missing) their
// mode and the lock group `gid` (nullopt: the group is left as it is).
// Lines for what was changed go to `notes`; false with `error` set when a
// folder is not a real folder of this user or root, or cannot be mended.
bool MendRuntimeFolders(const std::filesystem::path& runtime, std::optional<gid_t> gid,
                        std::vector<std::string>& notes, std::string& error);

}  // namespace corvan::service
