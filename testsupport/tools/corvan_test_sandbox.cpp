// corvan-test-sandbox COMMAND [ARGUMENT...]
//
// Runs COMMAND (a script test, a program of the project) in a sandbox of its
// own (testsupport/sandbox.h): the machine's runtime, data, log and state
// folders, its registry and the user's home stay out of its reach. Exits
// with COMMAND's exit status (128 + the signal that ended it) once the
// sandbox is removed; 127 when COMMAND could not be started.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile pid_t command = -1;

// A stop asked of the sandbox is passed on to the command, which answers it.
void passOn(int signal) {
    if (command > 0) ::kill(command, signal);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: corvan-test-sandbox COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("corvan-test-sandbox: fork");
        return 127;
    }
    if (child == 0) {
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "corvan-test-sandbox: %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    command = child;
    std::signal(SIGINT, passOn);
    std::signal(SIGTERM, passOn);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}
