// A program of the project run on a pseudo-terminal of its own, as a user
// at a terminal runs it: the terminal is its controlling terminal and its
// standard input, output and error. The test reads what it wrote, types,
// and waits for its end; every wait has a limit, so a hanging program fails
// the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace corvan::testing {

class TerminalChild {
public:
    // argv[0] is the program's path; `env` ("NAME=value") is added to ours.
    TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~TerminalChild();  // kills a child still running
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    bool started() const { return pid_ > 0; }
    // Reads until the output holds `text` `count` times; false after
    // `seconds` or when the terminal's other side closed first.
    bool waitFor(const std::string& text, int count = 1, int seconds = 60);
    // Types `text` (a line ends with "\n", as the Enter key sends it).
    bool type(const std::string& text);
    // Waits up to `seconds` for the end, reading the rest: its exit code,
    // -1 when a signal ended it, -2 when it still runs.
    int wait(int seconds = 60);
    // Sends SIGTERM and waits for the end as wait() does.
    int stop(int seconds = 30);
    int occurrences(const std::string& text) const;
    const std::string& output() const { return output_; }

private:
    int readSome(int ms);

    int master_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string output_;
};

}  // namespace corvan::testing
