#include "client/settings/options/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/instance.h"

namespace corvan::client::settings {

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool isUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        int more;
        unsigned long cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i] & 0x3F);
        }
        if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += more + 1;
    }
    return true;
}

std::string errnoText(int e) {
    return std::error_code(e, std::generic_category()).message();
}

}  // namespace

std::filesystem::path autostartFolder() {
    if (const char* x = env("XDG_CONFIG_HOME")) return std::filesystem::path(x) / "autostart";
    if (const char* h = env("HOME")) return std::filesystem::path(h) / ".config" / "autostart";
    return {};
}

std::string autostartEntryName() {
    return platform::instanceName() + "-client.desktop";
}

std::optional<std::string> desktopExecValue(const std::string& programPath) {
    if (programPath.empty() || !isUtf8(programPath)) return std::nullopt;
    // First the quoting of the argument ...
    std::string quoted = "\"";
    for (char c : programPath) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7F) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    quoted += '"';
    // ... then the escapes of a string value.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::optional<std::string> autostartEntryText(const std::string& programPath) {
    auto exec = desktopExecValue(programPath);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Corvan Client\n"
           "Comment=Starts the Corvan client when you log on\n"
           "Exec=" +
           *exec +
           "\n"
           "Terminal=false\n";
}

bool writeAutostartEntry(const std::filesystem::path& folder, const std::string& programPath,
                         std::string& error) {
    const auto text = autostartEntryText(programPath);
    if (!text) {
        error = "the program path cannot be written into a desktop entry: " + programPath;
        return false;
    }
    if (folder.empty()) {
        error = "no autostart folder (neither XDG_CONFIG_HOME nor HOME is set)";
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "cannot create " + folder.string() + ": " + ec.message();
        return false;
    }
    const std::filesystem::path target = folder / autostartEntryName();
    std::string tmp = (folder / ("." + autostartEntryName() + ".XXXXXX")).string();
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + folder.string() + ": " + errnoText(errno);
        return false;
    }
    int err = fchmod(fd, 0644) == 0 ? 0 : errno;
    for (std::size_t done = 0; err == 0 && done < text->size();) {
        const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    // rename() replaces whatever stands at the target, a link included,
    // without following it.
    if (err == 0 && std::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        error = "cannot write " + target.string() + ": " + errnoText(err);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool removeAutostartEntry(const std::filesystem::path& folder, std::string& error) {
    if (folder.empty()) return true;
    const std::filesystem::path target = folder / autostartEntryName();
    if (::unlink(target.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
    error = "cannot remove " + target.string() + ": " + errnoText(errno);
    return false;
}

}  // namespace corvan::client::settings
