#include "tools/braidkit/braidkit_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/braidkit/log_merge.h"

namespace corvan::braidkit {

namespace {

std::ptrdiff_t readFd(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class Console {
public:
    explicit Console(const RunOptions& options) : options_(options) {}
    void out(std::string_view text) const {
        if (options_.out) options_.out(text);
    }
    // One reason per line on standard error.
    void err(std::string_view text) const {
        if (options_.err) options_.err(std::string(text) + "\n");
    }

private:
    const RunOptions& options_;
};

struct OpenInput {
    std::filesystem::path path;
    int fd;
};

// Opens GIPS_LOG<n>.txt; a missing file is no input and no failure.
bool openInput(const std::filesystem::path& path, const Console& console, std::vector<OpenInput>& inputs) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        console.err(" Cant Open " + path.string() + " for Reading (" + std::strerror(errno) + ")");
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        console.err(" Cant Open " + path.string() + " for Reading (not a regular file)");
        return false;
    }
    unsigned char mark[2] = {0, 0};
    const ssize_t n = ::pread(fd, mark, sizeof mark, 0);
    if (n < 0) {
        ::close(fd);
        console.err("Error reading " + path.string() + " after line 0");
        return false;
    }
    if (n == 2 && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF))) {
        ::close(fd);
        console.err(path.string() +
                    " is UTF-16 text (byte-order mark), whose line numbers cannot be read; "
                    "it is left out of the merge");
        return false;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    inputs.push_back({path, fd});
    return true;
}

void closeInputs(std::vector<OpenInput>& inputs) {
    for (auto& input : inputs) ::close(input.fd);
    inputs.clear();
}

// The temporary output beside the real one.
struct TempOutput {
    std::string path;
    int fd = -1;
};

bool openTemp(const std::filesystem::path& output, TempOutput& temp) {
    std::filesystem::path dir = output.parent_path();
    if (dir.empty()) dir = ".";
    std::string pattern = (dir / ("." + output.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    temp.path = pattern;
    temp.fd = fd;
    return true;
}

mode_t creationMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

int runBraidkit(const RunOptions& options) {
    const Console console(options);
    console.out("This program merges GIPS logs into one log");
    console.out("\nPlease Wait");

    bool inputFailed = false;
    std::vector<OpenInput> inputs;
    for (int n = 0; n < kInputCount; ++n) {
        const auto path = options.folder / ("GIPS_LOG" + std::to_string(n) + ".txt");
        if (!openInput(path, console, inputs)) inputFailed = true;
    }
    console.out("\n" + std::to_string(inputs.size()) + " file to Merge");
    if (inputs.empty()) {
        console.out("\nFinished");
        return inputFailed ? kExitInputFailed : kExitOk;
    }

    const std::string outputText = options.output.string();
    auto outputFailure = [&](const std::string& reason) {
        console.out("\n Cant Open " + outputText + " for Writing ");
        console.err(reason);
        closeInputs(inputs);
        return kExitOutputFailed;
    };

    TempOutput temp;
    if (!openTemp(options.output, temp)) {
        return outputFailure(outputText + ": cannot create a file beside it (" + std::strerror(errno) + ")");
    }

    std::vector<MergeSource> sources;
    sources.reserve(inputs.size());
    for (const auto& input : inputs) {
        MergeSource source;
        source.name = input.path.string();
        if (options.read) {
            source.read = [&options, path = input.path, fd = input.fd](char* buffer, std::size_t size) {
                return options.read(path, fd, buffer, size);
            };
        } else {
            source.read = [fd = input.fd](char* buffer, std::size_t size) {
                return readFd(fd, buffer, size);
            };
        }
        sources.push_back(std::move(source));
    }

    int writeErrno = 0;
    MergeOptions merge;
    merge.readBufferSize = options.readBufferSize;
    merge.outputBufferSize = options.outputBufferSize;
    merge.sink = [&](const char* data, std::size_t size) {
        if (writeAll(temp.fd, data, size)) return true;
        writeErrno = errno;
        return false;
    };
    merge.report = [&](std::string_view message) { console.err(message); };
    const MergeOutcome outcome = mergeLogs(sources, merge);
    closeInputs(inputs);

    bool written = !outcome.outputFailed;
    if (written && ::fchmod(temp.fd, creationMode()) != 0) {
        writeErrno = errno;
        written = false;
    }
    if (::close(temp.fd) != 0 && written) {
        writeErrno = errno;
        written = false;
    }
    if (written && ::rename(temp.path.c_str(), options.output.c_str()) != 0) {
        writeErrno = errno;
        written = false;
    }
    if (!written) {
        ::unlink(temp.path.c_str());
        return outputFailure(outputText + ": " + std::strerror(writeErrno));
    }

    console.out("\nFinished");
    return inputFailed || outcome.inputFailed ? kExitInputFailed : kExitOk;
}

}  // namespace corvan::braidkit
