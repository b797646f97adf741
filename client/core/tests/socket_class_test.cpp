// The socket classes' own operations against a loopback peer on the same
// thread: options, the settings summary, the server side, connectOrThrow,
// the length-prefixed messages, and the texts each failure leaves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "client/core/net/my_socket.h"
#include "client/core/net/socket_errors.h"
#include "client/core/tests/config_payload_builders.h"

namespace corvan::client {
namespace {

// A listening loopback socket of the test's own, and the connection the
// socket under test makes to it.
class Peer {
public:
    Peer() { listener_ = testing::listenOnLoopback(4, port); }
    ~Peer() {
        if (accepted >= 0) ::close(accepted);
        ::close(listener_);
    }
    void accept() { accepted = ::accept(listener_, nullptr, nullptr); }
    void send(const std::string& bytes) const { ASSERT_EQ(::send(accepted, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size())); }
    std::string receive(std::size_t count) const {
        std::string out(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = ::recv(accepted, out.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }
    // Closes the connection; with `reset` the close sends a reset.
    void close(bool reset) {
        if (reset) {
            linger l{1, 0};
            ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(accepted);
        accepted = -1;
    }

    int port = 0;
    int accepted = -1;

private:
    int listener_ = -1;
};

class SocketClassTest : public ::testing::Test {
protected:
    void connect() {
        ASSERT_EQ(socket.createSocket(peer.port), 0);
        ASSERT_EQ(socket.setReceiveTimeout(10000), 0);  // a broken test fails instead of hanging
        ASSERT_EQ(socket.connect("127.0.0.1", kHostDottedAddress), 0);
        peer.accept();
        ASSERT_GE(peer.accepted, 0);
    }

    Peer peer;
    myTcpSocket socket;
};

TEST_F(SocketClassTest, OptionsSetAndReadBack) {
    connect();
    const struct {
        const char* what;
        std::function<bool(int)> set;
        std::function<int()> get;
        int value;
    } cases[] = {
        {"reuse addr", [&](int v) { return socket.setReuseAddr(v); }, [&] { return socket.getReuseAddr(); }, 1},
        {"keep alive", [&](int v) { return socket.setKeepAlive(v); }, [&] { return socket.getKeepAlive(); }, 1},
        {"keep alive off", [&](int v) { return socket.setKeepAlive(v); }, [&] { return socket.getKeepAlive(); }, 0},
        // The kernel doubles a buffer size for its own bookkeeping.
        {"send buffer", [&](int v) { return socket.setSendBufSize(v); }, [&] { return socket.getSendBufSize() / 2; },
         65536},
        {"receive buffer", [&](int v) { return socket.setReceiveBufSize(v); },
         [&] { return socket.getReceiveBufSize() / 2; }, 32768},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.set(c.value)) << c.what << ": " << socket.lastProblem().message();
        EXPECT_EQ(c.get(), c.value) << c.what;
    }
    EXPECT_TRUE(socket.setNoDelay(1));
    EXPECT_EQ(socket.lastProblem().message(), "");

    // SO_DEBUG takes CAP_NET_ADMIN: set, or refused with its text.
    if (socket.setDebug(1)) {
        EXPECT_EQ(socket.getDebug(), 1);
    } else {
        EXPECT_EQ(socket.lastProblem().code(), kWsaAccess);
        EXPECT_EQ(socket.lastProblem().message(), "DEBUG option:" + socketErrorText(kWsaAccess));
    }

    ASSERT_EQ(socket.setLinger(12), 0);
    int on = -1, seconds = -1;
    ASSERT_TRUE(socket.getLinger(on, seconds));
    EXPECT_EQ(on, 1);
    EXPECT_EQ(seconds, 12);

    // Non-blocking only when the flag changes: a receive with nothing there
    // then fails at once.
    EXPECT_EQ(socket.blockingFlag(), 1);
    EXPECT_TRUE(socket.setSocketBlocking(0));
    EXPECT_EQ(socket.blockingFlag(), 0);
    char byte;
    EXPECT_EQ(socket.receiveBuffer(&byte, 1), -1);
    EXPECT_EQ(socket.lastProblem().code(), kWsaWouldBlock);
    EXPECT_TRUE(socket.setSocketBlocking(1));
    EXPECT_EQ(socket.blockingFlag(), 1);
}

TEST_F(SocketClassTest, EveryThrowingOperationOnAClosedSocketLeavesItsText) {
    connect();
    socket.close();
    const std::string notSocket = "The descriptor is not a socket.";
    int on = 0, seconds = 0;
    std::string peerName;
    char buffer[4];
    const struct {
        const char* prefix;
        std::function<void()> call;
    } cases[] = {
        {"DEBUG option:", [&] { EXPECT_FALSE(socket.setDebug(1)); }},
        {"REUSEADDR option:", [&] { EXPECT_FALSE(socket.setReuseAddr(1)); }},
        {"ALIVE option:", [&] { EXPECT_FALSE(socket.setKeepAlive(1)); }},
        {"TCP NODELAY option:", [&] { EXPECT_FALSE(socket.setNoDelay(1)); }},
        {"SENDBUFSIZE option:", [&] { EXPECT_FALSE(socket.setSendBufSize(4096)); }},
        {"RCVBUF option:", [&] { EXPECT_FALSE(socket.setReceiveBufSize(4096)); }},
        {"Blocking option: ", [&] { EXPECT_FALSE(socket.setSocketBlocking(0)); }},
        {"get DEBUG option: ", [&] { EXPECT_EQ(socket.getDebug(), -1); }},
        {"get REUSEADDR option: ", [&] { EXPECT_EQ(socket.getReuseAddr(), -1); }},
        {"get KEEPALIVE option: ", [&] { EXPECT_EQ(socket.getKeepAlive(), -1); }},
        {"get LINER option: ", [&] { EXPECT_FALSE(socket.getLinger(on, seconds)); }},
        {"get SNDBUF option: ", [&] { EXPECT_EQ(socket.getSendBufSize(), -1); }},
        {"get RCVBUF option: ", [&] { EXPECT_EQ(socket.getReceiveBufSize(), -1); }},
        {"error calling bind(): \n", [&] { EXPECT_FALSE(socket.bindSocket()); }},
        {"Listen Error :\n", [&] { EXPECT_FALSE(socket.listenToClient(1)); }},
        {"Accept Error: ", [&] { EXPECT_EQ(socket.acceptClient(peerName), nullptr); }},
        {"Send Error :\n", [&] { EXPECT_EQ(socket.sendMessage("x"), -1); }},
        {"error calling recv():\n", [&] { EXPECT_FALSE(socket.receiveMessage()); }},
        {"unix: error calling recv()", [&] { EXPECT_FALSE(socket.receiveUnixMessage()); }},
        {"recieveBuffer Error: ", [&] { EXPECT_EQ(socket.receiveBuffer(buffer, 4), -1); }},
    };
    for (const auto& c : cases) {
        c.call();
        EXPECT_EQ(socket.lastProblem().code(), kWsaNotSocket) << c.prefix;
        EXPECT_EQ(socket.lastProblem().message(), c.prefix + notSocket);
    }
}

TEST_F(SocketClassTest, LengthPrefixedMessagesBothWays) {
    connect();
    EXPECT_EQ(socket.sendMessage("hello"), 11);
    EXPECT_EQ(peer.receive(11), "     5hello");
    EXPECT_EQ(socket.sendMessage(""), 6);
    EXPECT_EQ(peer.receive(6), "     0");
    // Six digits count no more: nothing of the longer message goes out.
    EXPECT_EQ(socket.sendMessage(std::string(1000000, 'x')), -1);
    EXPECT_EQ(socket.lastProblem().code(), kWsaMessageSize);
    EXPECT_EQ(socket.lastProblem().message(), "Send Error :\n" + socketErrorText(kWsaMessageSize));
    EXPECT_EQ(socket.sendMessage("ok"), 8);
    EXPECT_EQ(peer.receive(8), "     2ok");

    const struct {
        const char* what;
        std::string wire;
        bool unixForm;
        std::optional<std::string> message;
    } cases[] = {
        {"padded length", "    11hello world", false, "hello world"},
        {"zero length", "     0", true, ""},
        {"unpadded", "000003abc", false, "abc"},
        {"largest that fits", "  8095" + std::string(8095, 'm'), false, std::string(8095, 'm')},
    };
    for (const auto& c : cases) {
        peer.send(c.wire);
        EXPECT_EQ(c.unixForm ? socket.receiveUnixMessage() : socket.receiveMessage(), c.message) << c.what;
    }
}

TEST_F(SocketClassTest, MessageReceivesRefuseBadLengthsAndClosedPeers) {
    const struct {
        const char* what;
        std::string wire;
        bool reset;
        int code;
        std::string text;
    } cases[] = {
        {"length beyond the buffer", "  8096", false, kWsaMessageSize,
         "error calling recv():\n" + socketErrorText(kWsaMessageSize)},
        {"length not a number", "  12x4", false, kWsaInvalid, "error calling recv():\n" + socketErrorText(kWsaInvalid)},
        {"blank length", "      ", false, kWsaMessageSize,
         "error calling recv():\n" + socketErrorText(kWsaMessageSize)},
        {"closed inside the message", "    10abc", false, 0, "error calling recv():\nunknown problems!"},
        {"reset inside the length", "  1", true, kWsaConnectionReset,
         "error calling recv():\n" + socketErrorText(kWsaConnectionReset)},
    };
    for (const auto& c : cases) {
        myTcpSocket s;
        ASSERT_EQ(s.createSocket(peer.port), 0);
        ASSERT_EQ(s.setReceiveTimeout(10000), 0);
        ASSERT_EQ(s.connect("127.0.0.1", kHostDottedAddress), 0);
        peer.accept();
        peer.send(c.wire);
        peer.close(c.reset);
        EXPECT_FALSE(s.receiveMessage()) << c.what;
        EXPECT_EQ(s.lastProblem().code(), c.code) << c.what;
        EXPECT_EQ(s.lastProblem().message(), c.text) << c.what;
    }
}

TEST_F(SocketClassTest, SingleReceiveNamesAClosedAndAResetConnection) {
    for (bool reset : {false, true}) {
        myTcpSocket s;
        ASSERT_EQ(s.createSocket(peer.port), 0);
        ASSERT_EQ(s.setReceiveTimeout(10000), 0);
        ASSERT_EQ(s.connect("127.0.0.1", kHostDottedAddress), 0);
        peer.accept();
        peer.send("abc");
        char buffer[8] = {};
        EXPECT_EQ(s.receiveBuffer(buffer, sizeof buffer), 3);
        EXPECT_EQ(std::string(buffer, 3), "abc");
        peer.close(reset);
        EXPECT_EQ(s.receiveBuffer(buffer, sizeof buffer), -1);
        EXPECT_EQ(s.lastProblem().message(),
                  reset ? "WSAECONNRESET" : "recieveBuffer Error: The connection may be closed.");
    }
}

TEST_F(SocketClassTest, ServerSideBindListenAcceptAndConnectOrThrow) {
    // Port 0: the kernel picks one.
    mySocket server(0);
    ASSERT_TRUE(server.setReuseAddr(1));
    ASSERT_TRUE(server.bindSocket()) << server.lastProblem().message();
    ASSERT_TRUE(server.listenToClient(2)) << server.lastProblem().message();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(server.socketHandle(), reinterpret_cast<sockaddr*>(&bound), &length), 0);

    myTcpSocket client;
    ASSERT_EQ(client.createSocket(ntohs(bound.sin_port)), 0);
    client.connectOrThrow("127.0.0.1", kHostDottedAddress);
    EXPECT_EQ(client.lastProblem().message(), "");
    std::string from;
    std::unique_ptr<myTcpSocket> accepted = server.acceptClient(from);
    ASSERT_NE(accepted, nullptr) << server.lastProblem().message();
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(client.sendMessage("ping"), 10);
    EXPECT_EQ(accepted->receiveMessage(), std::optional<std::string>("ping"));

    // A second bind of a port in use, and connects that fail, leave their
    // texts; the caller sees no exception.
    mySocket other(ntohs(bound.sin_port));
    EXPECT_FALSE(other.bindSocket());
    EXPECT_EQ(other.lastProblem().message(), "error calling bind(): \n" + socketErrorText(kWsaAddressInUse));

    // A port nothing listens on: one the kernel gave and took back.
    int freePort = 0;
    {
        mySocket probe(0);
        ASSERT_TRUE(probe.bindSocket());
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ASSERT_EQ(::getsockname(probe.socketHandle(), reinterpret_cast<sockaddr*>(&a), &n), 0);
        freePort = ntohs(a.sin_port);
    }
    const struct {
        int kind;
        int code;
        std::string text;
    } connects[] = {
        {kHostDottedAddress, kWsaConnectionRefused,
         "error calling connect():\n" + socketErrorText(kWsaConnectionRefused)},
        {7, 0, "unknown host type: host name/address has to be given "},
    };
    for (const auto& c : connects) {
        myTcpSocket refused;
        ASSERT_EQ(refused.createSocket(freePort), 0);
        EXPECT_NO_THROW(refused.connectOrThrow("127.0.0.1", c.kind)) << c.kind;
        EXPECT_EQ(refused.lastProblem().code(), c.code) << c.kind;
        EXPECT_EQ(refused.lastProblem().message(), c.text) << c.kind;
    }
}

TEST_F(SocketClassTest, SummaryListsEverySetting) {
    connect();
    ASSERT_TRUE(socket.setKeepAlive(1));
    ASSERT_EQ(socket.setLinger(12), 0);
    std::ostringstream out;
    socket.printSocketSummary(out);
    const std::string expected = "--------------- Summary of socket settings -------------------\n"
                                 "   Socket Id:     " + std::to_string(socket.socketHandle()) + "\n"
                                 "   port #:        " + std::to_string(peer.port) + "\n"
                                 "   debug:         false\n"
                                 "   reuse addr:    false\n"
                                 "   keep alive:    true\n"
                                 "   send buf size: " + std::to_string(socket.getSendBufSize()) + "\n"
                                 "   recv bug size: " + std::to_string(socket.getReceiveBufSize()) + "\n"
                                 "   blocking:      true\n"
                                 "   linger on:     true\n"
                                 "   linger seconds: 12\n"
                                 "----------- End of Summary of socket settings ----------------\n";
    EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace corvan::client
