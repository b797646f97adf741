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

namespace corvan::platform {
namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// Where the system keeps shared memory objects (glibc's shm_open).
constexpr const char* kShmFolder = "/dev/shm";

// Gives the object all its pages now: a sparse object whose pages cannot be
// had later (a full /dev/shm) would end whoever touches them with SIGBUS.
// Also extends the object to `size`.
std::error_code allocate(int fd, std::size_t size) {
    int rc;
    do rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    while (rc == EINTR);
    return rc == 0 ? std::error_code() : std::error_code(rc, std::generic_category());
}

std::string allocationFailure(const std::string& object, const std::error_code& ec) {
    return object + ": cannot allocate its memory in " + kShmFolder + ": " + ec.message() +
           (ec == std::errc::no_space_on_device ? " (free room in " + std::string(kShmFolder) + " or make it larger)"
                                                : "");
}

// "owner uid 1000, group 1000, mode 0666, 1 bytes": what a found object is.
std::string describe(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string kind = S_ISREG(st.st_mode) ? "" : "not a plain object, ";
    return kind + "owner uid " + std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) + ", mode " +
           mode + ", " + std::to_string(st.st_size) + " bytes";
}

}  // namespace

std::string SharedSection::objectName(const std::string& name) {
    std::string rest = name;
    for (const char* prefix : {"Global\\", "Local\\"}) {
        std::string p(prefix);
        if (rest.compare(0, p.size(), p) == 0) {
            rest.erase(0, p.size());
            break;
        }
    }
    std::string out = "/" + instanceName() + "." + rest;
    // A shared memory name has one slash, the leading one.
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i] == '/' || out[i] == '\\') out[i] = '_';
    }
    return out;
}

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
    ::close(fd);  // the mapping keeps the object
    if (view == MAP_FAILED) {
        ec = std::error_code(mapErrno, std::generic_category());
        return nullptr;
    }
    return std::unique_ptr<SharedSection>(
        new SharedSection(static_cast<std::uint8_t*>(view), size, std::move(object), st.st_dev, st.st_ino));
}

std::unique_ptr<SharedSection> SharedSection::create(const std::string& name, std::size_t size,
                                                     std::error_code& ec, std::string& note) {
    ec.clear();
    note.clear();
    const std::string object = objectName(name);
    if (size == 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        note = object + ": a section has at least one byte";
        return nullptr;
    }
    std::optional<gid_t> gid = lockGroup(ec);
    if (ec) {
        note = object + ": lock group: " + ec.message();
        return nullptr;
    }
    std::string replaced;
    // Someone who keeps putting objects back under the name is outrun a few
    // times, then the start fails.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // New and only ours: group, mode and size before anyone may open it.
            if ((gid && fchown(fd, static_cast<uid_t>(-1), *gid) != 0) || fchmod(fd, 0660) != 0) {
                ec = lastError();
                ::close(fd);
                ::shm_unlink(object.c_str());
                note = object + ": " + ec.message();
                return nullptr;
            }
            if ((ec = allocate(fd, size))) {
                ::close(fd);
                ::shm_unlink(object.c_str());
                note = allocationFailure(object, ec);
                return nullptr;
            }
            auto section = map(fd, size, object, ec);
            note = section ? replaced : object + ": " + ec.message();
            return section;
        }
        if (errno != EEXIST) {
            ec = lastError();
            note = object + ": " + ec.message();
            return nullptr;
        }
        // Something is there already: ours from an earlier run, or planted.
        struct stat st {};
        int old = ::shm_open(object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
        const bool seen = old >= 0 && fstat(old, &st) == 0;
        const int openErrno = errno;
        if (seen && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0660 &&
            (!gid || st.st_gid == *gid) && static_cast<std::size_t>(st.st_size) == size) {
            // An earlier run's object may have holes.
            if ((ec = allocate(old, size))) {
                ::close(old);
                note = allocationFailure(object, ec);
                return nullptr;
            }
            auto section = map(old, size, object, ec);
            note = section ? replaced : object + ": " + ec.message();
            return section;
        }
        if (old >= 0) ::close(old);
        std::string what = seen ? describe(st) : "not opening: " + std::string(std::strerror(openErrno));
        if (struct stat entry {}; !seen && ::lstat((std::string(kShmFolder) + object).c_str(), &entry) == 0)
            what = describeFileType(entry.st_mode) + ", owner uid " + std::to_string(entry.st_uid);
        if (::shm_unlink(object.c_str()) != 0 && errno != ENOENT) {
            // What unlink cannot remove (a directory) is moved out of the way.
            const int unlinkErrno = errno;
            const std::filesystem::path path = std::string(kShmFolder) + object;
            std::filesystem::path movedTo;
            if (!moveAside(path, &movedTo)) {
                ec = std::error_code(unlinkErrno, std::generic_category());
                note = "cannot remove " + object + " (" + what + "): " + ec.message() + "; remove " + path.string() +
                       " and start again";
                return nullptr;
            }
            replaced = "moved " + object + " (" + what + ") aside to " + movedTo.string();
            continue;
        }
        replaced = "replaced " + object + " (" + what + ")";
    }
    ec = std::make_error_code(std::errc::file_exists);
    note = object + ": objects keep appearing under the name (another process makes them as fast as they are "
           "removed); stop it and start again";
    return nullptr;
}

std::unique_ptr<SharedSection> SharedSection::openTrusted(const std::string& name, std::size_t size,
                                                          std::error_code& ec, std::string& note) {
    ec.clear();
    note.clear();
    const std::string object = objectName(name);
    int fd = ::shm_open(object.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) {
        ec = lastError();
        note = object + (errno == ENOENT ? ": missing (the service has not made it)" : ": " + ec.message());
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ec = lastError();
        ::close(fd);
        note = object + ": " + ec.message();
        return nullptr;
    }
    std::string refused;
    if (!S_ISREG(st.st_mode)) {
        refused = "not a shared memory object";
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        refused = "owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user";
    } else if ((st.st_mode & S_IWOTH) != 0) {
        refused = "writable by others (" + describe(st) + ")";
    }
    if (!refused.empty()) {
        ::close(fd);
        ec = std::make_error_code(std::errc::permission_denied);
        note = object + " refused: " + refused;
        return nullptr;
    }
    if (static_cast<std::size_t>(st.st_size) != size) {
        ::close(fd);
        ec = std::make_error_code(std::errc::invalid_argument);
        note = object + ": " + std::to_string(st.st_size) + " bytes, not " + std::to_string(size);
        return nullptr;
    }
    auto section = map(fd, size, object, ec);
    if (!section) note = object + ": " + ec.message();
    return section;
}

bool SharedSection::identify(const std::string& name, dev_t& device, ino_t& inode) {
    int fd = ::shm_open(objectName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

bool SharedSection::unlink(const std::string& name, std::error_code& ec) {
    ec.clear();
    if (::shm_unlink(objectName(name).c_str()) != 0 && errno != ENOENT) {
        ec = lastError();
        return false;
    }
    return true;
}

SharedSection::~SharedSection() { ::munmap(data_, size_); }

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
