// The folder where the root service keeps what it holds between starts
// (Paths::dataDir(): the machine registry, ModernPolicy.ini). Its files hold
// secrets (the system policies' tunnel keys) and desktop clients read some
// of them, so the folder is the service's own, mode 0750 with the lock
// group, and no file in it is open to others:
//
//   - a file the clients read is 0640 with the lock group (a file that
//     others could read before is one of those: it keeps the read right for
//     the lock group alone);
//   - any other file is at most 0740 and none is writable by the group.
//
// PrepareStateFolder makes the folder when missing and mends a folder and
// files an earlier version left wider, one line each for the caller to log.
// It never widens a right. Only the folder's direct entries that are
// regular files of this user are touched: links, sub-folders and files of
// others are left as they are (the closed folder keeps others out of them).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvan::platform {

inline constexpr mode_t kStateFolderMode = 0750;
inline constexpr mode_t kStateFileMode = 0640;

// False with `error` set when the folder cannot be made, is not a folder of
// this user (a link, a file, another account's folder) or cannot be closed.
// `group`: the lock group (nullopt: the folder keeps its group).
bool PrepareStateFolder(const std::filesystem::path& dir, std::optional<gid_t> group,
                        std::vector<std::string>& notes, std::string& error);

// The mode and group a file the clients read gets in the state folder, set
// on an open descriptor before anything is written to it: 0640 with the
// lock group when one is named and the file can be given to it, 0640 with
// the creator's group when none is named, else 0600. False with errno when
// the mode cannot be set.
bool MakeSharedStateFile(int fd);

}  // namespace corvan::platform
