#include "service/log/diag_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/shared_folder_file.h"

namespace corvan::service {

bool appendToFile(const std::filesystem::path& path, std::string_view text) {
    std::string unfit;
    int fd = platform::openSharedFileToAppend(path, 0640, false, &unfit);
    if (!unfit.empty()) std::fprintf(stderr, "corvan-service: log folder: %s\n", unfit.c_str());
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
}

void DiagnosticFiles::append(std::mutex& m, const char* name, std::string_view text) {
    std::lock_guard g(m);
    appendToFile(dir_ / name, text);
}

void DiagnosticFiles::reportNullListValue(size_t remaining) {
    char line[96];
    std::snprintf(line, sizeof line, "element count is %zu. current element data is NULL pointer\n", remaining);
    writeErrorLine(line);
}

}  // namespace corvan::service
