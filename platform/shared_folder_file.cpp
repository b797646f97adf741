#include "platform/shared_folder_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corvan::platform {

namespace {

constexpr int kReplaceTries = 4;

std::string randomSuffix() {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<uint64_t>(::getpid()) * 2654435761u ^ static_cast<uint64_t>(::time(nullptr));
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(r));
    return text;
}

void clearNonBlock(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Why an entry cannot be written as the process's own log file; empty when
// it can.
std::string unfitToWrite(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return describeFileType(st.st_mode);
    if (st.st_uid != ::geteuid()) return "a file of user " + std::to_string(st.st_uid);
    if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
    return {};
}

std::string whatIsAt(const std::filesystem::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return "something that went away";
    std::string why = unfitToWrite(st);
    return why.empty() ? "a file that could not be opened" : why;
}

// Puts a fresh, empty file of ours at `file`: made O_EXCL under a random name
// beside it, then renamed over the name (a directory there is moved aside
// first). Returns the new file's descriptor, opened to append.
int replaceWithFresh(const std::filesystem::path& file, mode_t mode) {
    const std::filesystem::path folder = file.parent_path();
    const std::string base = file.filename().string();
    for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
        const std::filesystem::path fresh = folder / ("." + base + ".new-" + randomSuffix());
        int fd = ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (::fchmod(fd, mode) != 0) {
            int e = errno;
            ::close(fd);
            ::unlink(fresh.c_str());
            errno = e;
            return -1;
        }
        if (::rename(fresh.c_str(), file.c_str()) == 0) return fd;
        int e = errno;
        if ((e == EISDIR || e == ENOTEMPTY || e == EEXIST) && moveAside(file, nullptr) &&
            ::rename(fresh.c_str(), file.c_str()) == 0)
            return fd;
        e = errno;
        ::close(fd);
        ::unlink(fresh.c_str());
        errno = e;
    }
    errno = EAGAIN;
    return -1;
}

}  // namespace

std::string describeFileType(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a directory";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "an entry of unknown type";
    }
}

bool moveAside(const std::filesystem::path& path, std::filesystem::path* movedTo) {
    for (int attempt = 0; attempt < kReplaceTries; ++attempt) {
        std::filesystem::path target = path;
        target += ".moved-" + randomSuffix();
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            if (movedTo) *movedTo = target;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

int openSharedFileToAppend(const std::filesystem::path& file, mode_t mode, bool empty, std::string* note) {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    std::string found;
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        found = unfitToWrite(st);
        if (found.empty()) {
            clearNonBlock(fd);
            if (empty && ::ftruncate(fd, 0) != 0) {
                int e = errno;
                ::close(fd);
                errno = e;
                return -1;
            }
            return fd;
        }
        ::close(fd);
    } else {
        switch (errno) {
            case ELOOP:        // a symbolic link
            case EISDIR:       // a directory
            case ENXIO:        // a FIFO without a reader, a socket
            case EWOULDBLOCK:  // a file held by a lease
            case ETXTBSY:
            case EACCES:
            case EPERM:
                found = whatIsAt(file);
                break;
            default: return -1;
        }
    }
    fd = replaceWithFresh(file, mode);
    if (note) {
        *note = file.filename().string() + " was " + found +
                (fd >= 0 ? "; replaced by a new file" : "; could not be replaced: " + std::string(strerror(errno)));
    }
    return fd;
}

int openSharedFileToRead(const std::filesystem::path& file, std::string* note) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP && note) *note = file.filename().string() + " is a symbolic link; not read";
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (note) *note = file.filename().string() + " is " + describeFileType(st.st_mode) + "; not read";
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    clearNonBlock(fd);
    return fd;
}

}  // namespace corvan::platform
