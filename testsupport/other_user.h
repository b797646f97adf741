// Code run as another local account, for tests of what an outsider can and
// cannot do to the objects a root process makes: a forked child drops every
// group and takes the uid and gid of "nobody" (65534), runs the body and
// exits with its result. Given a group, the child keeps that one as its only
// supplementary group: a desktop user who is a member of the lock group.
// Only root can switch; tests skip otherwise.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvan::testing {

constexpr uid_t kOutsiderUid = 65534;
constexpr gid_t kOutsiderGid = 65534;

// A second account of the same kind, for a test that needs two members.
constexpr uid_t kSecondOutsiderUid = 65533;

// True when this process may run code as the outsider (it is root).
bool canRunAsOutsider();

// The body's result (0..255) from a child running as the outsider (or as
// `uid`); -1 when the child could not switch or did not end normally within
// 30 s. Keep the body to system calls and the project's own code: the child
// of a process that may run threads must not wait for locks those threads
// held.
int runAsOutsider(const std::function<int()>& body, std::optional<gid_t> memberOf = std::nullopt,
                  uid_t uid = kOutsiderUid);

// The same in two steps, for a child that runs beside the test: the child's
// process id (-1 when it could not be made), then its result as above once
// it has ended (it is given 30 s from the wait).
pid_t startAsOutsider(const std::function<int()>& body, std::optional<gid_t> memberOf = std::nullopt,
                      uid_t uid = kOutsiderUid);
int waitForOutsider(pid_t pid);

// Turns the calling process (a child the test forked itself) into the
// outsider, or `uid`, as runAsOutsider's child does; false when it cannot.
bool becomeOutsider(std::optional<gid_t> memberOf = std::nullopt, uid_t uid = kOutsiderUid);

// A group of this machine the outsider is not in (daemon, adm or users), to
// stand for the lock group; nullopt when there is none.
std::optional<gid_t> groupWithoutTheOutsider();

// The outsider racing for names while the test makes them: a child that,
// until stopped, makes each of `shmNames` in /dev/shm (what it makes there
// is removed again at the stop), the folder `folder` and each of `files`
// with O_CREAT|O_EXCL. Start it before any thread of the test runs; start()
// returns once its loop runs. stop() ends the loop and gives the child's
// result: 0 when it never made one of `files`, 1 when it did, -1 or 2..3
// when it could not run.
class SquattingOutsider {
public:
    SquattingOutsider(std::vector<std::string> shmNames, std::string folder, std::vector<std::string> files);
    ~SquattingOutsider();
    SquattingOutsider(const SquattingOutsider&) = delete;
    SquattingOutsider& operator=(const SquattingOutsider&) = delete;

    bool start();
    int stop();

private:
    std::vector<std::string> shmNames_;
    std::string folder_;
    std::vector<std::string> files_;
    int stop_[2] = {-1, -1};
    pid_t pid_ = -1;
    int result_ = -2;
};

}  // namespace corvan::testing
