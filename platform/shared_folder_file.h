// Files a root process opens in a folder that others may write (the log
// folder is 2770 to the lock group, so members can write the log switch).
// Whatever a member makes under a name there must not stall, fool or crash
// the process: every open is O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC (a FIFO or a
// leased file cannot hold the open, a symbolic link is not followed) and the
// descriptor is checked with fstat before it is used; O_NONBLOCK is cleared
// once the descriptor is known to be a regular file.
//
//  - A file the process writes must be a regular file of the process's own
//    user with a single link (no hard link to a file elsewhere). Anything
//    else at the name is replaced by a fresh file created O_EXCL beside it
//    and renamed in place; a directory is first moved aside.
//  - A file the process only reads must be a regular file; anything else is
//    left where it is and not read.
//
// Either way, when something else was found, `note` receives one line that
// says what it was and what was done, for the caller to log.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace corvan::platform {

// Opens `file` to append, creating it with `mode` when missing (the mode is
// set exactly, whatever the umask). With `empty`, the file is cut to zero
// length after the checks (never O_TRUNC before them). -1 with errno when it
// cannot be opened or replaced.
int openSharedFileToAppend(const std::filesystem::path& file, mode_t mode, bool empty, std::string* note);

// Opens `file` to read. -1 with errno ENOENT when there is nothing at the
// name; -1 with a `note` when what is there is not a regular file.
int openSharedFileToRead(const std::filesystem::path& file, std::string* note);

// Moves whatever is at `path` aside to a fresh name beside it
// ("<name>.moved-<random>"), never over an existing entry; `movedTo` receives
// the new name. For entries that unlink cannot remove (a directory).
bool moveAside(const std::filesystem::path& path, std::filesystem::path* movedTo);

// What the mode bits of a stat say the entry is, for messages: "a FIFO",
// "a directory", "a symbolic link", ...
std::string describeFileType(mode_t mode);

}  // namespace corvan::platform
