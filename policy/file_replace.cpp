#include "policy/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/state_folder.h"

namespace corvan::policy {

bool replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data, int* errorCode) {
    auto fail = [&](int err) {
        if (errorCode != nullptr) *errorCode = err;
        return false;
    };
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    const int fd = ::mkstemp(name.data());
    if (fd < 0) return fail(errno);
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(name.data());
        return fail(err);
    };
    // A policy file holds tunnel keys: written by the service, read by the
    // clients of the lock group, by nobody else, from its first byte.
    if (!platform::MakeSharedStateFile(fd)) return abandon(errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(name.data());
        return fail(err);
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(name.data());
        return fail(err);
    }
    return true;
}

bool readWholeFile(const std::filesystem::path& file, std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace corvan::policy
