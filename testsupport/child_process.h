// Running a program of the project as a child process in a test: argument
// vector (no shell), text on its standard input, output collected, and a
// time limit after which the child is killed, so a hanging program fails
// the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvan::testing {

struct ChildResult {
    int exitCode = -1;  // -1 when killed by a signal or on the time limit
    bool timedOut = false;
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] with the arguments, the current environment plus `env`
// ("NAME=value"), `input` on its standard input (then closed).
ChildResult runChild(const std::vector<std::string>& argv, const std::string& input = {},
                     const std::vector<std::string>& env = {}, int timeoutSeconds = 60);

// A child left running: started like runChild, its output going to
// `outputFile`. stop() sends SIGTERM, waits up to `timeoutSeconds`, then
// SIGKILL; it returns the exit code (-1 when killed).
class RunningChild {
public:
    RunningChild(const std::vector<std::string>& argv, const std::string& outputFile,
                 const std::vector<std::string>& env = {}, const std::string& input = {});
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return pid_; }
    // True while the child has not ended.
    bool running();
    int stop(int timeoutSeconds = 20);
    // Waits up to `timeoutSeconds` for the child to end by itself; its exit
    // code, or nullopt-like -2 when it still runs.
    int wait(int timeoutSeconds);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

}  // namespace corvan::testing
