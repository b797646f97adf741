// The instance a process belongs to. Every named object (lock files, the
// token simulator's socket, runtime directories) is derived from one
// instance name so that two instances on one machine, and tests running in
// parallel, never see each other's objects.
//
// Settings, read from the environment each time they are asked for:
//   CORVAN_INSTANCE     instance name (default "corvan")
//   CORVAN_RUNTIME_DIR  runtime directory (default: $XDG_RUNTIME_DIR/<instance>,
//                       /run/<instance> for root, else /tmp/<instance>-<uid>;
//                       root takes XDG_RUNTIME_DIR only when root owns that
//                       folder, never a user's passed on by sudo -E)
//   CORVAN_LOCK_GROUP   group that owns lock directories and files; overrides
//                       the setting the program gives (setLockGroupSetting:
//                       the service's [service] lock_group); neither: the
//                       creating process's group
//
// The runtime directory is per user for desktop users. What the root
// service, the console unit and desktop clients share (machine-wide named
// locks) lives in the machine runtime directory instead: /run/<instance>,
// which the service creates; CORVAN_RUNTIME_DIR replaces it too, so a
// private instance keeps everything in one folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace corvan::platform {

std::string instanceName();
std::filesystem::path runtimeDir();
std::filesystem::path machineRuntimeDir();
// The folder of machine-wide named locks: machineRuntimeDir()/locks.
std::filesystem::path machineLockDir();

// The lock group's name from the configuration file, given once at start
// before other threads run; CORVAN_LOCK_GROUP overrides it.
void setLockGroupSetting(const std::string& name);
// The lock group's name (CORVAN_LOCK_GROUP, else the setting); empty when
// none is set. `fromOverride` tells which of the two named it.
std::string lockGroupName(bool* fromOverride = nullptr);

// The configured lock group: nullopt when none is set; an error when the
// name is set but no such group exists.
std::optional<gid_t> lockGroup(std::error_code& ec);

// Whether runtimeDir() is this user's own folder (from XDG_RUNTIME_DIR or
// the /tmp fallback) rather than one the machine's processes share
// (CORVAN_RUNTIME_DIR, or root's /run/<instance>).
bool runtimeDirIsPerUser();

// Makes the per-user runtime folder (and its "locks" folder) when missing,
// mode 0700, and checks that it is this user's own or nothing: every folder
// from the runtime folder's parent down is a real directory owned by this
// user or root, writable by no one else (a sticky folder of root's, as /tmp,
// aside) and not setgid to a group other than ours. A folder of ours that
// is open to others is closed (0700). The empty text when all holds, else
// a message for the user that names the folder and what is wrong. For a
// shared runtime folder it only makes sure the folder exists.
std::string ensureUserRuntimeDir();

// Creates `dir` (and missing parents) when needed and checks that it is a
// real directory (no symbolic link) owned by this user or by root. A newly
// created last component gets `mode` and, when given, the group `gid`.
bool ensurePrivateDir(const std::filesystem::path& dir, mode_t mode, std::optional<gid_t> gid,
                      std::error_code& ec);

}  // namespace corvan::platform
