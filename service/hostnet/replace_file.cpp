#include "service/hostnet/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvan::service::hostnet {

namespace {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

bool ReplaceFile(const std::filesystem::path& given, std::string_view contents, std::string& error) {
    // A link (a resolver configuration often is one) keeps pointing where it
    // did: the file it names is replaced.
    std::filesystem::path target = given;
    std::error_code ec;
    if (std::filesystem::is_symlink(given, ec)) {
        auto resolved = std::filesystem::canonical(given, ec);
        if (!ec) target = resolved;
    }
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = "cannot create a temporary file beside " + target.string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(name.data(), target.c_str()) != 0) {
        saved = errno;
        ok = false;
        if (saved == EBUSY) {
            // The target is a mount point (a file bound over the system's,
            // as `ip netns exec` does): it can only be rewritten in place.
            ::unlink(name.data());
            int out = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (out < 0) {
                saved = errno;
            } else {
                ok = writeAll(out, contents) && ::fsync(out) == 0;
                saved = errno;
                if (::close(out) != 0) ok = false;
            }
            if (ok) return true;
            error = "cannot rewrite " + target.string() + ": " + std::strerror(saved);
            return false;
        }
    }
    if (!ok) {
        ::unlink(name.data());
        error = "cannot replace " + target.string() + ": " + std::strerror(saved);
        return false;
    }
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool ReadWholeFile(const std::filesystem::path& file, std::string& contents) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return false;
    contents = s.str();
    return true;
}

}  // namespace corvan::service::hostnet
