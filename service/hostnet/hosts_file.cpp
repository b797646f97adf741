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

// The given file: no links followed, a regular file within the limit.
bool readGivenFile(const std::string& path, std::string& contents) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kHostsInputLimit;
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

HostsFile::HostsFile(std::filesystem::path hosts, Log log) : hosts_(std::move(hosts)), log_(std::move(log)) {}

bool HostsFile::update(const std::string& givenPath) {
    std::string original;
    const bool hostsRead = ReadWholeFile(hosts_, original);
    std::string given;
    bool givenOk = readGivenFile(givenPath, given);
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
    std::string error;
    bool copied = hostsRead && givenOk && ReplaceFile(backupPath(), original, error);
    if (!copied) {
        const int code = hostsRead ? (error.empty() ? 0 : EIO) : ENOENT;
        char text[512];
        std::snprintf(text, sizeof text, "\nCopyFile: fp1: %s - ErrorCode: %d , fp2: %s \n", hostsRead ? "T" : "F",
                      code, givenOk ? "T" : "F");
        log(text);
        return false;
    }

    std::string updated = original;
    // A last line without its line break would run into the first added one.
    if (!updated.empty() && updated.back() != '\n') updated.push_back('\n');
    for (auto line : lines) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        updated.append(line);
        updated.append(" \t");
        updated.append(kHostsMarker);
        updated.push_back('\n');
    }
    if (!ReplaceFile(hosts_, updated, error)) {
        log("\nCopyFile: fp1: F - ErrorCode: " + std::to_string(EIO) + " , fp2: T \n");
        std::error_code ec;
        std::filesystem::remove(backupPath(), ec);
        return false;
    }
    return true;
}

bool HostsFile::restore() {
    std::string backup;
    if (!ReadWholeFile(backupPath(), backup)) return false;  // nothing to undo
    std::string restored;
    restored.reserve(backup.size());
    size_t start = 0;
    while (start < backup.size()) {
        size_t nl = backup.find('\n', start);
        size_t end = nl == std::string::npos ? backup.size() : nl + 1;
        std::string_view line(backup.data() + start, end - start);
        if (line.find(kHostsMarker) == std::string_view::npos) restored.append(line);
        start = end;
    }
    std::string error;
    if (!ReplaceFile(hosts_, restored, error)) {
        log("\n" + error);
        return false;
    }
    std::error_code ec;
    std::filesystem::remove(backupPath(), ec);
    return true;
}

}  // namespace corvan::service::hostnet
