#include "service/hostnet/hosts_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "service/hostnet/replace_file.h"

namespace corvan::service::hostnet {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool validLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool validHostName(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);  // fully qualified
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    for (;;) {
        size_t dot = name.find('.', start);
        if (!validLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool validIpv4(std::string_view text) {
    if (text.size() > 15) return false;
    std::string s(text);
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Splits text into lines at '\n'; a last line without one counts too.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Opens the given file with no more right than any local account has: an
// absolute path walked one name at a time from "/", every folder on the way
// searchable by others and no link followed, to a regular file that others
// may read. The service runs as root and the client names the file, so the
// answer must not depend on what root alone may open. -1 with `why` set
// otherwise.
int openReadableByAnyone(const std::string& path, std::string& why) {
    if (path.empty() || path.front() != '/') {
        why = "not an absolute path";
        return -1;
    }
    std::vector<std::string> names;
    for (size_t start = 1; start <= path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(start, slash - start);
        if (name == "..") {
            why = "a path with \"..\"";
            return -1;
        }
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = slash + 1;
    }
    if (names.empty()) {
        why = "not a file";
        return -1;
    }
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0; ++i) {
        struct stat st {};
        if (::fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) {
            why = "a folder on the way that others cannot search";
            break;
        }
        if (i + 1 == names.size()) {
            // Looked at before it is opened: opening a device or a FIFO may
            // itself do something.
            int look = ::openat(dir, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat seen {};
            if (look < 0 || ::fstat(look, &seen) != 0) {
                why = look < 0 && errno == ENOENT ? "no such file" : "cannot be looked at";
                if (look >= 0) ::close(look);
                break;
            }
            ::close(look);
            if (!S_ISREG(seen.st_mode) || (seen.st_mode & S_IROTH) == 0) {
                why = !S_ISREG(seen.st_mode) ? "not a regular file" : "not readable by others";
                break;
            }
            int fd = ::openat(dir, names[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            struct stat opened {};
            if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && (opened.st_mode & S_IROTH) != 0 &&
                opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino) {
                ::close(dir);
                return fd;
            }
            if (fd >= 0) ::close(fd);
            why = "changed while it was opened";
            break;
        }
        int next = ::openat(dir, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        dir = next;
        if (dir < 0) why = "a folder on the way that is missing or a link";
    }
    if (dir >= 0) ::close(dir);
    return -1;
}

// The given file's text, at most kHostsInputLimit bytes. False with `why`
// set when it is not to be read (above); false with `why` empty when it is
// too long or cannot be read.
bool readGivenFile(const std::string& path, std::string& contents, std::string& why) {
    int fd = openReadableByAnyone(path, why);
    if (fd < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) <= kHostsInputLimit;
    contents.clear();
    char buffer[8192];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        contents.append(buffer, static_cast<size_t>(n));
        if (contents.size() > kHostsInputLimit) ok = false;  // grew while being read
    }
    ::close(fd);
    return ok;
}

// A line that names hosts (not blank, not a comment); the line is acceptable.
bool isHostEntry(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    return i < line.size() && line[i] != '#' && line[i] != '\r';
}

}  // namespace

bool IsAcceptableHostsLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t i = 0;
    while (i < line.size() && isBlank(line[i])) ++i;
    if (i == line.size()) return true;  // blank
    if (line[i] == '#') return true;    // comment
    std::vector<std::string_view> fields;
    while (i < line.size()) {
        size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        fields.push_back(line.substr(start, i - start));
        while (i < line.size() && isBlank(line[i])) ++i;
    }
    if (fields.size() < 2 || !validIpv4(fields[0])) return false;
    for (size_t f = 1; f < fields.size(); ++f)
        if (!validHostName(fields[f])) return false;
    return true;
}

HostsFile::HostsFile(std::filesystem::path hosts, Log log, std::string instance)
    : hosts_(std::move(hosts)), log_(std::move(log)), instance_(std::move(instance)) {}

bool HostsFile::update(const std::string& givenPath) {
    std::string original;
    const bool hostsRead = ReadWholeFile(hosts_, original);
    std::string given;
    std::string refused;
    bool givenOk = readGivenFile(givenPath, given, refused);
    if (!refused.empty()) {
        log("\nHosts update refused: " + givenPath + ": " + refused + "\n");
        return false;
    }
    std::vector<std::string_view> lines;
    if (givenOk) {
        lines = splitLines(given);
        for (auto line : lines) {
            if (!IsAcceptableHostsLine(line)) {
                givenOk = false;
                break;
            }
        }
    }
    if (!hostsRead || !givenOk) {
        char text[512];
        std::snprintf(text, sizeof text, "\nCopyFile: fp1: %s - ErrorCode: %d , fp2: %s \n", hostsRead ? "T" : "F",
                      hostsRead ? 0 : ENOENT, givenOk ? "T" : "F");
        log(text);
        return false;
    }

    std::vector<std::string> entries;
    for (auto line : lines) {
        if (!isHostEntry(line)) continue;  // comments and blank lines stay out
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        entries.emplace_back(line);
    }
    std::string error;
    if (!ReplaceFile(hosts_, WithMarkedLines(original, original.size(), entries, instance_), error)) {
        log("\nCopyFile: fp1: F - ErrorCode: " + std::to_string(EIO) + " , fp2: T \n");
        return false;
    }
    return true;
}

bool HostsFile::restore(std::size_t* removedLines) {
    if (removedLines) *removedLines = 0;
    // An earlier version's copy would only ever undo later edits.
    std::error_code ec;
    std::filesystem::remove(backupPath(), ec);
    std::string text;
    if (!ReadWholeFile(hosts_, text)) return false;
    std::size_t removed = 0;
    const std::string restored = WithoutMarkedLines(text, &removed, instance_);
    if (removed == 0) return false;  // nothing to undo
    std::string error;
    if (!ReplaceFile(hosts_, restored, error)) {
        log("\n" + error);
        return false;
    }
    if (removedLines) *removedLines = removed;
    return true;
}

}  // namespace corvan::service::hostnet
