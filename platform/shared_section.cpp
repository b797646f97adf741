#include "platform/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/instance.h"
#include "platform/shared_folder_file.h"
#include "platform/unique_fd.h"

namespace corvan::platform {
namespace {

constexpr const char* kFolderName = "sections";
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kSectionMode = 0660;

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }
std::error_code errorOf(int e) { return std::error_code(e, std::generic_category()); }

// Gives the file all its pages now: a sparse file whose pages cannot be had
// later (a full file system) would end whoever touches them with SIGBUS.
// Also extends the file to `size`.
std::error_code allocate(int fd, std::size_t size) {
    int rc;
    do rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    while (rc == EINTR);
    return rc == 0 ? std::error_code() : errorOf(rc);
}

std::string allocationFailure(const std::filesystem::path& file, const std::error_code& ec) {
    const std::string folder = file.parent_path().string();
    return file.string() + ": cannot allocate its memory in " + folder + ": " + ec.message() +
           (ec == std::errc::no_space_on_device ? " (free room in " + folder + " or make it larger)" : "");
}

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// "a directory, owner uid 1000, group 1000, mode 0777, 4096 bytes": what a
// found entry is.
std::string describe(const struct stat& st) {
    std::string kind = S_ISREG(st.st_mode) ? "" : describeFileType(st.st_mode) + ", ";
    return kind + "owner uid " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) + ", mode " +
           modeText(st.st_mode) + ", " + std::to_string(st.st_size) + " bytes";
}

// Removes the entry `name` in the folder `dir` (`path` for messages and for
// moving a directory that is not empty aside). `what` describes it; `done`
// receives the line to log.
bool removeEntry(int dir, const std::string& name, const std::filesystem::path& path, const struct stat& st,
                 std::string& done, std::error_code& ec) {
    const std::string what = describe(st);
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
        done = "replaced " + path.string() + " (" + what + ")";
        return true;
    }
    if (errno == ENOENT) return true;
    const int removeErrno = errno;
    std::filesystem::path movedTo;
    if (S_ISDIR(st.st_mode) && moveAside(path, &movedTo)) {
        done = "moved " + path.string() + " (" + what + ") aside to " + movedTo.string();
        return true;
    }
    ec = errorOf(removeErrno);
    done = "cannot remove " + path.string() + " (" + what + "): " + ec.message() + "; remove it and start again";
    return false;
}

// The runtime folder as the service needs it: made when missing, a real
// folder of this user or root in which nobody else may make names. One of
// this user's that others may write in (a loose umask) is closed to them;
// any other stops the service. Returns an O_PATH descriptor or -1 with
// `ec` and `note`.
int serviceRuntimeFolder(std::error_code& ec, std::string& note) {
    const std::filesystem::path runtime = machineRuntimeDir();
    if (!ensurePrivateDir(runtime, 0755, std::nullopt, ec)) {
        note = runtime.string() + ": cannot be used as the runtime folder: " + ec.message();
        return -1;
    }
    Fd fd(::open(runtime.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) {
        ec = lastError();
        note = runtime.string() + ": " + ec.message();
        return -1;
    }
    if ((st.st_mode & 022) != 0 && st.st_uid == ::geteuid() && (st.st_mode & S_ISVTX) == 0) {
        if (::chmod(runtime.c_str(), st.st_mode & 07755) != 0 || ::fstat(fd.fd, &st) != 0) {
            ec = lastError();
            note = runtime.string() + ": cannot close it to others: " + ec.message();
            return -1;
        }
    }
    if ((st.st_mode & 022) != 0) {
        ec = std::make_error_code(std::errc::permission_denied);
        note = runtime.string() + ": others may make names in it (" + describe(st) +
               "); the service keeps its sections only in a runtime folder that is its own";
        return -1;
    }
    return fd.release();
}

bool isServiceFolder(const struct stat& st, std::optional<gid_t> gid) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == kFolderMode &&
           (!gid || st.st_gid == *gid);
}

// The section folder, made or replaced as the header says; a descriptor open
// on it (O_RDONLY | O_DIRECTORY) or -1 with `ec` and `note`. `replaced`
// receives a line when something else was at its name.
int serviceSectionFolder(std::optional<gid_t> gid, std::string& replaced, std::error_code& ec, std::string& note) {
    Fd runtime(serviceRuntimeFolder(ec, note));
    if (runtime.fd < 0) return -1;
    const std::filesystem::path path = SharedSection::folder();
    struct stat st {};
    if (::fstatat(runtime.fd, kFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (isServiceFolder(st, gid)) {
            Fd dir(::openat(runtime.fd, kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat opened {};
            if (dir.fd >= 0 && ::fstat(dir.fd, &opened) == 0 && opened.st_ino == st.st_ino && isServiceFolder(opened, gid))
                return dir.release();
            if (dir.fd < 0) {
                ec = lastError();
                note = path.string() + ": " + ec.message();
                return -1;
            }
        }
        // Nobody else can make names in the runtime folder: what is here is
        // an earlier version's, another configuration's or an administrator's.
        if (!removeEntry(runtime.fd, kFolderName, path, st, replaced, ec)) {
            note = replaced;
            replaced.clear();
            return -1;
        }
    } else if (errno != ENOENT) {
        ec = lastError();
        note = path.string() + ": " + ec.message();
        return -1;
    }
    // Made closed, then given its group and mode.
    if (::mkdirat(runtime.fd, kFolderName, 0700) != 0) {
        ec = lastError();
        note = path.string() + ": cannot be made: " + ec.message();
        return -1;
    }
    Fd dir(::openat(runtime.fd, kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0 || (gid && ::fchown(dir.fd, static_cast<uid_t>(-1), *gid) != 0) || ::fchmod(dir.fd, kFolderMode) != 0) {
        ec = lastError();
        note = path.string() + ": " + ec.message();
        return -1;
    }
    return dir.release();
}

bool isServiceSection(const struct stat& st, std::size_t size, std::optional<gid_t> gid) {
    return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == kSectionMode &&
           (!gid || st.st_gid == *gid) && st.st_nlink == 1 && static_cast<std::size_t>(st.st_size) == size;
}

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + "; " + b; }

}  // namespace

std::filesystem::path SharedSection::folder() { return machineRuntimeDir() / kFolderName; }

std::string SharedSection::objectName(const std::string& name) {
    std::string rest = name;
    for (const char* prefix : {"Global\\", "Local\\"}) {
        std::string p(prefix);
        if (rest.compare(0, p.size(), p) == 0) {
            rest.erase(0, p.size());
            break;
        }
    }
    std::string out = instanceName() + "." + rest;
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    }
    return out;
}

std::filesystem::path SharedSection::path(const std::string& name) { return folder() / objectName(name); }

std::unique_ptr<SharedSection> SharedSection::map(int fd, std::size_t size, std::string object,
                                                  std::error_code& ec) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ec = lastError();
        ::close(fd);
        return nullptr;
    }
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int mapErrno = errno;
    ::close(fd);  // the mapping keeps the file
    if (view == MAP_FAILED) {
        ec = errorOf(mapErrno);
        return nullptr;
    }
    return std::unique_ptr<SharedSection>(new SharedSection(static_cast<std::uint8_t*>(view), size, std::move(object), st));
}

SharedSection::SharedSection(std::uint8_t* data, std::size_t size, std::string name, const struct stat& made)
    : data_(data),
      size_(size),
      name_(std::move(name)),
      device_(made.st_dev),
      inode_(made.st_ino),
      mode_(made.st_mode),
      owner_(made.st_uid),
      group_(made.st_gid),
      links_(made.st_nlink),
      watch_(section_fault::watch(data, size)) {}

bool SharedSection::damaged() const { return section_fault::damaged(watch_); }

std::string SharedSection::problem() const {
    struct stat st {};
    const bool found = ::lstat(name_.c_str(), &st) == 0;
    const bool same = found && st.st_dev == device_ && st.st_ino == inode_;
    std::string now;
    if (!found) {
        now = errno == ENOENT ? "removed" : "cannot be looked at (" + lastError().message() + ")";
    } else if (!same) {
        now = "replaced by another (" + describe(st) + ")";
    } else if (static_cast<std::size_t>(st.st_size) < size_) {
        now = "cut to " + std::to_string(st.st_size) + " bytes of " + std::to_string(size_);
    } else if (static_cast<std::size_t>(st.st_size) > size_) {
        now = "grown to " + std::to_string(st.st_size) + " bytes of " + std::to_string(size_);
    } else if (st.st_mode != mode_ || st.st_uid != owner_ || st.st_gid != group_ || st.st_nlink != links_) {
        now = "changed (" + describe(st) + ", " + std::to_string(st.st_nlink) + " links)";
    }
    if (damaged()) {
        return name_ + ": cut short by another process while mapped, its memory lost" +
               (now.empty() ? std::string() : "; now " + now);
    }
    return now.empty() ? std::string() : name_ + ": " + now;
}

std::unique_ptr<SharedSection> SharedSection::create(const std::string& name, std::size_t size,
                                                     std::error_code& ec, std::string& note) {
    ec.clear();
    note.clear();
    const std::filesystem::path file = path(name);
    const std::string object = objectName(name);
    if (size == 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        note = file.string() + ": a section has at least one byte";
        return nullptr;
    }
    std::optional<gid_t> gid = lockGroup(ec);
    if (ec) {
        note = file.string() + ": lock group: " + ec.message();
        return nullptr;
    }
    std::string replaced;
    Fd dir(serviceSectionFolder(gid, replaced, ec, note));
    if (dir.fd < 0) return nullptr;

    struct stat st {};
    if (::fstatat(dir.fd, object.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (isServiceSection(st, size, gid)) {
            // Ours from an earlier run; it may have holes.
            Fd old(::openat(dir.fd, object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            struct stat opened {};
            if (old.fd >= 0 && ::fstat(old.fd, &opened) == 0 && opened.st_ino == st.st_ino) {
                if ((ec = allocate(old.fd, size))) {
                    note = allocationFailure(file, ec);
                    return nullptr;
                }
                auto section = map(old.release(), size, file.string(), ec);
                note = section ? replaced : file.string() + ": " + ec.message();
                return section;
            }
        }
        std::string done;
        if (!removeEntry(dir.fd, object, file, st, done, ec)) {
            note = done;
            return nullptr;
        }
        replaced = join(replaced, done);
    } else if (errno != ENOENT) {
        ec = lastError();
        note = file.string() + ": " + ec.message();
        return nullptr;
    }

    Fd fd(::openat(dir.fd, object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) {
        const int e = errno;
        ec = errorOf(e);
        note = file.string() + ": " + ec.message() +
               (e == EEXIST ? " (another process makes names in " + file.parent_path().string() + ")" : "");
        return nullptr;
    }
    // New and only ours: group, mode and size before anyone may open it.
    std::error_code failed;
    if ((gid && ::fchown(fd.fd, static_cast<uid_t>(-1), *gid) != 0) || ::fchmod(fd.fd, kSectionMode) != 0) {
        failed = lastError();
        note = file.string() + ": " + failed.message();
    } else if ((failed = allocate(fd.fd, size))) {
        note = allocationFailure(file, failed);
    }
    if (failed) {
        ec = failed;
        ::unlinkat(dir.fd, object.c_str(), 0);
        return nullptr;
    }
    auto section = map(fd.release(), size, file.string(), ec);
    note = section ? replaced : file.string() + ": " + ec.message();
    return section;
}

std::unique_ptr<SharedSection> SharedSection::openTrusted(const std::string& name, std::size_t size,
                                                          std::error_code& ec, std::string& note) {
    ec.clear();
    note.clear();
    const std::filesystem::path dirPath = folder();
    const std::filesystem::path file = path(name);
    const auto refuse = [&](const std::filesystem::path& what, const std::string& why) {
        ec = std::make_error_code(std::errc::permission_denied);
        note = what.string() + " refused: " + why;
        return nullptr;
    };
    const auto missingOr = [&](const std::filesystem::path& what) {
        const int e = errno;
        ec = e == EACCES ? std::make_error_code(std::errc::permission_denied) : errorOf(e);
        note = what.string() + (e == ENOENT ? ": missing (the service has not made it)" : ": " + errorOf(e).message());
        return nullptr;
    };
    // The folder: the search right is all a user needs.
    Fd dir(::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return refuse(dirPath, "not a folder");
        return missingOr(file);
    }
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) return missingOr(dirPath);
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return refuse(dirPath, "owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user");
    if ((st.st_mode & 022) != 0) return refuse(dirPath, "others may make names in it (" + describe(st) + ")");

    Fd fd(::openat(dir.fd, SharedSection::objectName(name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.fd < 0) {
        if (errno == ELOOP) return refuse(file, "a symbolic link");
        return missingOr(file);
    }
    if (::fstat(fd.fd, &st) != 0) return missingOr(file);
    if (!S_ISREG(st.st_mode)) return refuse(file, "not a plain file (" + describe(st) + ")");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return refuse(file, "owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user");
    if ((st.st_mode & 007) != 0) return refuse(file, "open to others (" + describe(st) + ")");
    if (static_cast<std::size_t>(st.st_size) != size) {
        ec = std::make_error_code(std::errc::invalid_argument);
        note = file.string() + ": " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size);
        return nullptr;
    }
    auto section = map(fd.release(), size, file.string(), ec);
    if (!section) note = file.string() + ": " + ec.message();
    return section;
}

bool SharedSection::identify(const std::string& name, dev_t& device, ino_t& inode) {
    struct stat st {};
    if (::lstat(path(name).c_str(), &st) != 0) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

bool SharedSection::unlink(const std::string& name, std::error_code& ec) {
    ec.clear();
    if (::unlink(path(name).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        ec = lastError();
        return false;
    }
    return true;
}

SharedSection::~SharedSection() {
    section_fault::unwatch(watch_);
    ::munmap(data_, size_);
}

std::atomic_ref<std::uint32_t> SharedSection::word(std::size_t offset) const {
    if (offset % 4 != 0 || offset + 4 > size_) throw std::out_of_range("shared section word");
    return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(data_ + offset));
}

std::uint32_t SharedSection::load(std::size_t offset) const {
    return word(offset).load(std::memory_order_acquire);
}

void SharedSection::store(std::size_t offset, std::uint32_t value) const {
    word(offset).store(value, std::memory_order_release);
}

}  // namespace corvan::platform
