#include "testsupport/other_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

SquattingOutsider::SquattingOutsider(std::vector<std::string> shmNames, std::string folder,
                                     std::vector<std::string> files)
    : shmNames_(std::move(shmNames)), folder_(std::move(folder)), files_(std::move(files)) {}

SquattingOutsider::~SquattingOutsider() { stop(); }

bool SquattingOutsider::start() {
    int ready[2];
    if (::pipe2(stop_, O_CLOEXEC) != 0) return false;
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    pid_ = startAsOutsider([&] {
        ::close(stop_[1]);
        ::close(ready[0]);
        long tries = 0;
        for (;;) {
            pollfd p{stop_[0], POLLIN, 0};
            if (::poll(&p, 1, 0) != 0) break;
            for (int i = 0; i < 20; ++i, ++tries) {
                for (const std::string& name : shmNames_) {
                    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                    if (fd >= 0) ::close(fd);
                }
                ::mkdir(folder_.c_str(), 0777);
                for (const std::string& file : files_) {
                    if (::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666) >= 0)
                        return 1;  // a name of its own among the files
                }
            }
            if (ready[1] >= 0) {
                // The test goes on once the loop runs.
                if (::write(ready[1], "r", 1) != 1) return 3;
                ::close(ready[1]);
                ready[1] = -1;
            }
        }
        return tries > 0 ? 0 : 2;
    });
    ::close(ready[1]);
    ::close(stop_[0]);
    stop_[0] = -1;
    bool running = false;
    if (pid_ >= 0) {
        pollfd p{ready[0], POLLIN, 0};
        running = ::poll(&p, 1, 30000) == 1;
    }
    ::close(ready[0]);
    return running;
}

int SquattingOutsider::stop() {
    if (stop_[1] >= 0) {
        ::close(stop_[1]);
        stop_[1] = -1;
        if (pid_ >= 0) result_ = waitForOutsider(pid_);
        for (const std::string& name : shmNames_) ::shm_unlink(name.c_str());
    }
    if (stop_[0] >= 0) {
        ::close(stop_[0]);
        stop_[0] = -1;
    }
    return result_;
}

}  // namespace corvan::testing
