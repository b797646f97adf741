#include "testsupport/other_user.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace corvan::testing {

bool canRunAsOutsider() { return geteuid() == 0; }

int runAsOutsider(const std::function<int()>& body, std::optional<gid_t> memberOf) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const gid_t group = memberOf.value_or(0);
        if (setgroups(memberOf ? 1 : 0, memberOf ? &group : nullptr) != 0 || setresgid(kOutsiderGid, kOutsiderGid, kOutsiderGid) != 0 ||
            setresuid(kOutsiderUid, kOutsiderUid, kOutsiderUid) != 0)
            _exit(255);
        _exit(body() & 0xff);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

}  // namespace corvan::testing
