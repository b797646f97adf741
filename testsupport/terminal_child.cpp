#include "testsupport/terminal_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace corvan::testing {

TerminalChild::TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    std::vector<std::string> all;
    for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setsid();
        const int fd = ::open(slave.c_str(), O_RDWR);  // the controlling terminal
        if (fd < 0) ::_exit(126);
        for (int i = 0; i < 3; ++i) ::dup2(fd, i);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

TerminalChild::~TerminalChild() {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
}

bool TerminalChild::waitFor(const std::string& text, int count, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (occurrences(text) < count) {
        if (std::chrono::steady_clock::now() > until || readSome(200) < 0) return false;
    }
    return true;
}

bool TerminalChild::type(const std::string& text) {
    return master_ >= 0 && ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

int TerminalChild::wait(int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (pid_ > 0 && !ended_) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            while (readSome(0) > 0) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() > until) return -2;
        if (readSome(50) < 0) ::usleep(10000);  // closed: the end is near
    }
    return -2;
}

int TerminalChild::stop(int seconds) {
    if (pid_ > 0 && !ended_) ::kill(pid_, SIGTERM);
    return wait(seconds);
}

int TerminalChild::occurrences(const std::string& text) const {
    int n = 0;
    for (std::size_t at = 0; (at = output_.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
}

// 1 when output came, 0 when none came within `ms`, -1 when the terminal's
// other side is closed.
int TerminalChild::readSome(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (master_ < 0 || ::poll(&p, 1, ms) <= 0) return 0;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return -1;
    output_.append(buffer, static_cast<std::size_t>(n));
    return 1;
}

}  // namespace corvan::testing
