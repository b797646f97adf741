#include "platform/shared_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "platform/instance.h"

namespace corvan::platform {
namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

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

std::unique_ptr<SharedSection> SharedSection::open(const std::string& name, std::size_t size,
                                                   std::error_code& ec) {
    ec.clear();
    if (size == 0) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    std::optional<gid_t> gid = lockGroup(ec);
    if (ec) return nullptr;
    std::string object = objectName(name);
    int fd = ::shm_open(object.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        ec = lastError();
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ec = lastError();
        ::close(fd);
        return nullptr;
    }
    if (st.st_uid == geteuid()) {
        // Ours (new or left by an earlier run): group and mode whatever the umask was.
        if ((gid && st.st_gid != *gid && fchown(fd, static_cast<uid_t>(-1), *gid) != 0) ||
            fchmod(fd, 0660) != 0) {
            ec = lastError();
            ::close(fd);
            return nullptr;
        }
    }
    if (st.st_size == 0) {
        // Both sides may get here for a new object; they set the same size.
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            ec = lastError();
            ::close(fd);
            return nullptr;
        }
    } else if (static_cast<std::size_t>(st.st_size) != size) {
        ec = std::make_error_code(std::errc::invalid_argument);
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
        new SharedSection(static_cast<std::uint8_t*>(view), size, std::move(object)));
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
