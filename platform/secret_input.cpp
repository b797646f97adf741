#include "platform/secret_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvan::platform {
namespace {

// The first line of `text`, without its line end.
std::string_view firstLine(std::string_view text) {
    const auto end = text.find('\n');
    if (end != std::string_view::npos) text = text.substr(0, end);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return text;
}

}  // namespace

bool readSecretFile(const std::filesystem::path& file, SecretString& secret, std::string& error) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = file.string() + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = file.string() + ": not a regular file";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        error = file.string() + ": readable by others than its owner (mode must be 0600)";
        return false;
    }
    WipedBytes<4096> buffer;
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.bytes + used, sizeof buffer.bytes - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        if (used == sizeof buffer.bytes) break;
    }
    ::close(fd);
    secret.assign(firstLine(std::string_view(reinterpret_cast<const char*>(buffer.bytes), used)));
    return true;
}

bool readSecretLine(int fd, SecretString& secret) {
    // One byte at a time, so that nothing after the line is taken from the
    // descriptor and no stdio buffer keeps a copy.
    WipedBytes<4096> buffer;
    std::size_t used = 0;
    bool any = false;
    while (used < sizeof buffer.bytes) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        buffer.bytes[used++] = static_cast<std::uint8_t>(c);
        c = 0;
    }
    secret.assign(firstLine(std::string_view(reinterpret_cast<const char*>(buffer.bytes), used)));
    return any;
}

bool promptSecret(int fd, std::string_view prompt, SecretString& secret) {
    termios saved{};
    if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) return false;
    const auto say = [fd](std::string_view text) {
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            (void)!::write(STDERR_FILENO, text.data(), text.size());
    };
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON;
    // The echo goes off before the prompt shows, so nothing typed early is echoed.
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return false;
    say(prompt);
    const bool read = readSecretLine(fd, secret);
    ::tcsetattr(fd, TCSANOW, &saved);
    say("\n");
    return read;
}

void wipeArgument(char** argv, int index) {
    if (!argv || !argv[index]) return;
    secureWipe(argv[index], std::strlen(argv[index]));
}

}  // namespace corvan::platform
