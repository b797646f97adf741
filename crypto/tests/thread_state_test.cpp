// A thread that used OpenSSL and is waited on through a "finished" signal
// (as QThread::wait() does) may still be tearing down when the program ends.
// OpenSSL's exit clean-up then drops the keys its thread-exit handler needs,
// and the thread's state is lost. releaseThreadState() frees it first.
//
// The scenario runs in a child copy of this test program: the leak shows
// only at the child's exit, to the leak checker of a sanitizer build.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/thread_state.h"

extern char** environ;

namespace corvan::crypto {
namespace {

constexpr const char* kRoleVariable = "CORVAN_THREAD_STATE_CHILD";

// The child's part: the thread says it finished, and ends only once
// OpenSSL's exit clean-up has run, as a thread still tearing down does when
// the program ends under it.
[[noreturn]] void runChild(bool release) {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    std::mutex lock;
    std::condition_variable cv;
    bool finished = false;
    bool cleanedUp = false;
    std::thread thread([&, release] {
        ERR_set_mark();  // gives the thread its error queue
        ERR_pop_to_mark();
        if (release) releaseThreadState();
        std::unique_lock g(lock);
        finished = true;
        cv.notify_all();
        cv.wait(g, [&] { return cleanedUp; });
    });
    {
        std::unique_lock g(lock);
        cv.wait(g, [&] { return finished; });
    }
    OPENSSL_cleanup();  // what exit() runs first
    {
        std::lock_guard g(lock);
        cleanedUp = true;
        cv.notify_all();
    }
    thread.join();
    std::exit(0);
}

int spawnChild(const char* role) {
    const std::string filter = "--gtest_filter=ThreadState.ChildRole";
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    std::string variable = std::string(kRoleVariable) + "=" + role;
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Not a test of its own: the child copy runs its role here.
TEST(ThreadState, ChildRole) {
    const char* role = std::getenv(kRoleVariable);
    if (role == nullptr) GTEST_SKIP() << "runs only in a child copy";
    runChild(std::strcmp(role, "release") == 0);
}

TEST(ThreadState, ReleasedStateIsNotLostWhenTheProgramEndsUnderTheThread) {
    EXPECT_EQ(spawnChild("release"), 0);
#if defined(__SANITIZE_ADDRESS__)
    // The same ending without the release is what the leak checker reports.
    EXPECT_NE(spawnChild("keep"), 0);
#endif
}

}  // namespace
}  // namespace corvan::crypto
