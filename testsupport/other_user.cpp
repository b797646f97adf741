#include "testsupport/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace corvan::testing {

bool canRunAsOutsider() { return geteuid() == 0; }

bool becomeOutsider(std::optional<gid_t> memberOf, uid_t uid) {
    const gid_t group = memberOf.value_or(0);
    return setgroups(memberOf ? 1 : 0, memberOf ? &group : nullptr) == 0 &&
           setresgid(kOutsiderGid, kOutsiderGid, kOutsiderGid) == 0 && setresuid(uid, uid, uid) == 0;
}

std::optional<gid_t> groupWithoutTheOutsider() {
    const passwd* outsider = ::getpwuid(kOutsiderUid);
    const std::string user = outsider ? outsider->pw_name : "";
    for (const char* name : {"daemon", "adm", "users"}) {
        const group* g = ::getgrnam(name);
        if (!g || g->gr_gid == kOutsiderGid) continue;
        bool listed = false;
        for (char** m = g->gr_mem; m && *m; ++m)
            if (user == *m) listed = true;
        if (!listed) return g->gr_gid;
    }
    return std::nullopt;
}

pid_t startAsOutsider(const std::function<int()>& body, std::optional<gid_t> memberOf, uid_t uid) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (!becomeOutsider(memberOf, uid)) _exit(255);
        _exit(body() & 0xff);
    }
    return pid;
}

int waitForOutsider(pid_t pid) {
    if (pid < 0) return -1;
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

int runAsOutsider(const std::function<int()>& body, std::optional<gid_t> memberOf, uid_t uid) {
    return waitForOutsider(startAsOutsider(body, memberOf, uid));
}

}  // namespace corvan::testing
