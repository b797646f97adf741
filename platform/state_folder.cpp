#include "platform/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/instance.h"

namespace corvan::platform {

namespace {

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string errnoText(int err) { return std::strerror(err); }

// Tightens one regular file of this user in the folder `dirFd`.
void mendFile(int dirFd, const std::filesystem::path& dir, const char* name, std::optional<gid_t> group,
              std::vector<std::string>& notes) {
    struct stat seen {};
    if (::fstatat(dirFd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid()) return;
    const mode_t mode = seen.st_mode & 07777;
    const bool clientsRead = (mode & 0044) != 0;
    const mode_t wanted = (mode & 0700) | (clientsRead ? 0040 : 0);
    const bool regroup = clientsRead && group && seen.st_gid != *group;
    if (mode == wanted && !regroup) return;
    const std::filesystem::path path = dir / name;
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        if (fd >= 0) ::close(fd);
        notes.push_back(path.string() + " is open to others (" + octal(mode) + ") and could not be closed");
        return;
    }
    // Closed to all but its owner first, then given to the group.
    bool ok = ::fchmod(fd, wanted & 0700) == 0;
    if (ok && regroup) ok = ::fchown(fd, static_cast<uid_t>(-1), *group) == 0;
    if (ok) ok = ::fchmod(fd, wanted) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) {
        notes.push_back(path.string() + " could not be closed to others: " + errnoText(err));
        return;
    }
    if (mode == wanted)
        notes.push_back(path.string() + " is given to the lock group (mode " + octal(wanted) + ")");
    else
        notes.push_back(path.string() + " was mode " + octal(mode) + ": now " + octal(wanted) +
                        (regroup ? " to the lock group" : ""));
}

}  // namespace

bool PrepareStateFolder(const std::filesystem::path& dir, std::optional<gid_t> group,
                        std::vector<std::string>& notes, std::string& error) {
    bool made = false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot use the state folder " + dir.string() + ": " + errnoText(errno);
            return false;
        }
        std::error_code ec;
        if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
        // Made closed; opened to the group once it has the group.
        if (ec || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) {
            error = "cannot make the state folder " + dir.string() + ": " + (ec ? ec.message() : errnoText(errno));
            return false;
        }
        made = true;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot use the state folder " + dir.string() + ": " +
                (errno == ELOOP || errno == ENOTDIR ? std::string("not a folder (a link or a file)") : errnoText(errno));
        return false;
    }
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        error = "the state folder " + dir.string() + " is not this service's own (owner uid " +
                std::to_string(st.st_uid) + ")";
        ::close(fd);
        return false;
    }
    const mode_t mode = st.st_mode & 07777;
    bool ok = true;
    if (group && st.st_gid != *group) {
        // Closed while it changes hands.
        ok = ::fchmod(fd, mode & 0700) == 0 && ::fchown(fd, static_cast<uid_t>(-1), *group) == 0;
    }
    if (ok && (mode != kStateFolderMode || (group && st.st_gid != *group))) ok = ::fchmod(fd, kStateFolderMode) == 0;
    if (!ok) {
        error = "cannot close the state folder " + dir.string() + ": " + errnoText(errno);
        ::close(fd);
        return false;
    }
    if (!made && (mode & 0007) != 0)
        notes.push_back("the state folder " + dir.string() + " was mode " + octal(mode) + ": now " +
                        octal(kStateFolderMode));

    const int listFd = ::dup(fd);
    DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (list == nullptr) {
        if (listFd >= 0) ::close(listFd);
    } else {
        while (const dirent* entry = ::readdir(list)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            mendFile(fd, dir, entry->d_name, group, notes);
        }
        ::closedir(list);
    }
    ::close(fd);
    return true;
}

bool MakeSharedStateFile(int fd) {
    std::error_code ec;
    const std::optional<gid_t> group = lockGroup(ec);
    mode_t mode = kStateFileMode;
    if (group) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;
        if (st.st_gid != *group && ::fchown(fd, static_cast<uid_t>(-1), *group) != 0) mode = 0600;
    } else if (ec) {
        mode = 0600;  // a group is named but does not exist: nobody else
    }
    return ::fchmod(fd, mode) == 0;
}

}  // namespace corvan::platform
