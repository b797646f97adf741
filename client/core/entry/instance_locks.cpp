#include "client/core/entry/instance_locks.h"

#include <sys/stat.h>

#include "client/core/entry/client_entry.h"
#include "platform/instance.h"

namespace corvan::client::entry {

std::string machineClientLockName() { return std::string(kProductName) + " Client 4"; }
std::string userClientLockName() { return std::string(kProductName) + " Client"; }

std::unique_ptr<platform::NamedLock> openMachineLock(const std::string& name, std::error_code& ec) {
    const std::filesystem::path dir = platform::machineLockDir();
    // NamedLock::open makes a missing folder (mode 2770) and checks the
    // owner of an existing one; a folder others may write to would let them
    // replace the lock files.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
        ec = std::make_error_code(std::errc::permission_denied);
        return nullptr;
    }
    return platform::NamedLock::open(name, ec, dir);
}

}  // namespace corvan::client::entry
