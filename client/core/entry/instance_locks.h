// The client's named locks and where they live:
//   "Corvan Client 4"  machine-wide (platform::machineLockDir()): one client
//                      at a time on the machine, GUI or console unit
//   "Corvan Client"    per user (the user's runtime folder)
//   "GClientConsole"   per user: one console program at a time
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "platform/named_lock.h"

namespace corvan::client::entry {

// The "Corvan Client 4" lock name.
std::string machineClientLockName();
// The "Corvan Client" lock name.
std::string userClientLockName();

// Opens a machine-wide named lock. The folder must be what the service made
// it: a real folder of root or of this user that other accounts cannot
// write to; anything else is refused (errc::permission_denied).
std::unique_ptr<platform::NamedLock> openMachineLock(const std::string& name, std::error_code& ec);

}  // namespace corvan::client::entry
