// corvan-serversim as a separate process: port 0 prints the chosen port,
// the scripted opening answers a client, SIGTERM ends it cleanly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client/core/net/my_socket.h"
#include "client/core/session/message_io.h"

extern char** environ;

namespace corvan::client {
namespace {

// Reads one line from the program's output, waiting at most 10 s.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (line.size() < 200) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

TEST(ServerSimProgram, ListensOnAFreePortAndAnswersTheOpening) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {CORVAN_SERVERSIM, "--listen", "127.0.0.1:0", "--build", "1234", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, CORVAN_SERVERSIM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    std::string line = readLine(out[0]);
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    int port = std::stoi(line.substr(prefix.size()));
    EXPECT_GT(port, 0);

    myTcpSocket s;
    ASSERT_EQ(s.createSocket(port), 0);
    ASSERT_EQ(s.setReceiveTimeout(10000), 0);
    ASSERT_EQ(s.connect("127.0.0.1", kHostDottedAddress), 0);
    int error = 0;
    ASSERT_TRUE(sendMessage(s, encodeClientVersion({}), error));
    ReceivedMessage m;
    ASSERT_EQ(receiveMessage(s, m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgHello);
    auto hello = decodeHello(m.payload());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, (std::array<uint16_t, 4>{4, 7, 2, 1234}));
    s.close();

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServerSimProgram, BadArgumentsAreRefused) {
    for (const char* listen : {"127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x", "127.0.0.1:"}) {
        const char* argv[] = {CORVAN_SERVERSIM, "--listen", listen, nullptr};
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawn(&pid, CORVAN_SERVERSIM, &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), 2) << listen;
    }
}

}  // namespace
}  // namespace corvan::client
