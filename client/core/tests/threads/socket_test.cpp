// The socket classes and whole-message receives on loopback against the
// server simulator, which runs its script on a thread of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "client/core/net/my_socket.h"
#include "client/core/net/socket_errors.h"
#include "client/core/session/message_io.h"
#include "client/core/session/spy_info.h"
#include "sim/server/server_simulator.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using sim::ScriptStep;

class SocketTest : public ::testing::Test {
protected:
    // Starts the simulator with a script and connects a socket to it.
    void start(std::vector<ScriptStep> script) {
        server.setScript(std::move(script));
        std::string error;
        ASSERT_TRUE(server.listen("127.0.0.1", 0, error)) << error;
        ASSERT_EQ(socket.createSocket(server.port()), 0);
        ASSERT_EQ(socket.setReceiveTimeout(10000), 0);  // a hung test fails instead of hanging
        ASSERT_EQ(socket.connect("127.0.0.1", kHostDottedAddress), 0);
    }
    int send(const Bytes& bytes) {
        int error = 0;
        return socket.sendData(bytes.data(), static_cast<int>(bytes.size()), error);
    }

    sim::ServerSimulator server;
    myTcpSocket socket;
};

TEST_F(SocketTest, PeerSendingThreeOfEightBytesThenClosing) {
    start({ScriptStep::send({1, 2, 3}), ScriptStep::close()});
    uint8_t buf[8];
    int error = 99;
    EXPECT_EQ(socket.receiveData(buf, 8, 8, error), -1);
    EXPECT_EQ(error, 0);  // closed without an error
    EXPECT_EQ(buf[2], 3);
}

TEST_F(SocketTest, RequiredAboveCapacityRaisesBeforeReading) {
    start({ScriptStep::send({1, 2, 3, 4, 5, 6, 7, 8, 9}), ScriptStep::hold()});
    uint8_t buf[9] = {};
    int error = 99;
    try {
        socket.receiveData(buf, 8, 9, error);
        FAIL() << "no exception";
    } catch (const myException& e) {
        EXPECT_EQ(e.message(), "Error : nRequired > nBufLen");
        EXPECT_EQ(e.code(), 0);
    }
    EXPECT_EQ(error, -1);
    EXPECT_EQ(socket.receiveData(buf, 9, 9, error), 9);  // nothing was consumed
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(error, -1);
    EXPECT_EQ(socket.receiveData(buf, 9, 0, error), 0);
}

TEST_F(SocketTest, SendAndReceiveOnAClosedSocket) {
    start({ScriptStep::hold()});
    socket.close();
    EXPECT_EQ(socket.socketHandle(), -1);
    int error = 99;
    const uint8_t data[4] = {};
    EXPECT_EQ(socket.sendData(data, 4, error), 0);
    EXPECT_EQ(error, -1);
    uint8_t buf[4];
    EXPECT_EQ(socket.receiveData(buf, 4, 4, error), -1);
    EXPECT_EQ(error, kWsaNotSocket);
    EXPECT_EQ(socketErrorText(error), "Client cancel login.");
}

TEST_F(SocketTest, CancelUnblocksABlockedReceive) {
    start({ScriptStep::hold()});
    int error = 99;
    int result = 0;
    std::thread reader([&] {
        uint8_t buf[8];
        result = socket.receiveData(buf, 8, 8, error);
    });
    std::this_thread::sleep_for(100ms);  // let it block (the outcome does not depend on it)
    socket.cancel();
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, kWsaNotSocket);
    EXPECT_TRUE(socket.isCancelled());
    EXPECT_NE(socket.socketHandle(), -1);  // still the owner's to close
    const uint8_t data[1] = {};
    EXPECT_EQ(socket.sendData(data, 1, error), -1);
    EXPECT_EQ(error, kWsaNotSocket);
    EXPECT_EQ(socket.setLinger(3), kWsaNotSocket);
    socket.close();
    EXPECT_TRUE(server.waitForSessions(1, 5s));
}

TEST_F(SocketTest, ReceiveTimeoutEndsASilentWait) {
    start({ScriptStep::hold()});
    ASSERT_EQ(socket.setReceiveTimeout(100), 0);
    uint8_t buf[8];
    int error = 99;
    EXPECT_EQ(socket.receiveData(buf, 8, 8, error), -1);
    EXPECT_EQ(error, kWsaTimedOut);
}

TEST_F(SocketTest, LingerSettings) {
    start({ScriptStep::hold()});
    auto current = [&] {
        linger l{};
        socklen_t len = sizeof l;
        getsockopt(socket.socketHandle(), SOL_SOCKET, SO_LINGER, &l, &len);
        return l;
    };
    ASSERT_EQ(socket.setLinger(12), 0);
    EXPECT_EQ(current().l_onoff, 1);
    EXPECT_EQ(current().l_linger, 12);
    ASSERT_EQ(socket.setLinger(0), 0);
    EXPECT_EQ(current().l_onoff, 0);
    ASSERT_EQ(socket.setLingerOn(true), 0);
    EXPECT_EQ(current().l_onoff, 1);
    ASSERT_EQ(socket.setLingerOn(false), 0);
    EXPECT_EQ(current().l_onoff, 0);
}

TEST(SocketConnect, FailuresReturnErrorNumbers) {
    sim::ServerSimulator server;
    std::string error;
    ASSERT_TRUE(server.listen("127.0.0.1", 0, error));
    uint16_t port = server.port();
    server.stop();  // the port is closed now

    myTcpSocket refused;
    ASSERT_EQ(refused.createSocket(port), 0);
    EXPECT_EQ(refused.connect("127.0.0.1", kHostDottedAddress), kWsaConnectionRefused);

    struct Case {
        const char* what;
        const char* host;
        int kind;
        int error;
    } cases[] = {
        {"a name that resolves to nothing", "", kHostName, kWsaHostNotFound},
        {"an unknown host kind", "127.0.0.1", 2, kWsaHostNotFound},
        {"an unparsable dotted address", "127.0.0", kHostDottedAddress, kWsaAddressNotAvailable},
    };
    for (const auto& c : cases) {
        myTcpSocket s;
        ASSERT_EQ(s.createSocket(port), 0);
        EXPECT_EQ(s.connect(c.host, c.kind), c.error) << c.what;
    }
}

TEST(HostResolver, KindsAndErrors) {
    myHostResolver local("127.0.0.1", kHostDottedAddress);
    ASSERT_EQ(local.addresses().size(), 1u);
    EXPECT_EQ(local.addresses()[0], htonl(INADDR_LOOPBACK));
    myHostResolver byName("localhost", kHostName);
    EXPECT_FALSE(byName.addresses().empty());
    try {
        myHostResolver bad("x", 7);
        FAIL();
    } catch (const myException& e) {
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(e.message(), "unknown host type: host name/address has to be given ");
    }
    try {
        myHostResolver bad("1.2.3.999", kHostDottedAddress);
        FAIL();
    } catch (const myException& e) {
        EXPECT_EQ(e.code(), 0);
        EXPECT_EQ(e.message(), "Error calling inet_addr()");
    }
}

TEST_F(SocketTest, ConnectByNameAndSendWholeMessages) {
    start({ScriptStep::expect(sim::wire::kCloseConnection), ScriptStep::close()});
    myTcpSocket byName;
    // The simulator serves one client at a time; this one only connects.
    ASSERT_EQ(byName.createSocket(server.port()), 0);
    EXPECT_EQ(byName.connect("localhost", kHostName), 0);
    int error = 0;
    EXPECT_TRUE(sendMessage(socket, encodeBare(MsgCloseConnection), error));
    ASSERT_TRUE(server.waitForMessages(1, 5s));
    EXPECT_EQ(server.received()[0].type, MsgCloseConnection);
    EXPECT_EQ(server.received()[0].totalLength, 8);
}

// ---- whole messages ----

TEST_F(SocketTest, ScriptedOpeningCrossChecked) {
    start(sim::helloScript(1015, "no authentication here"));
    ClientVersion v;
    v.loginKind = kLoginTovi2;
    int error = 0;
    ASSERT_TRUE(sendMessage(socket, encodeClientVersion(v), error));
    ReceivedMessage m;
    ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::Ok);
    ASSERT_EQ(m.header.type, MsgHello);
    auto hello = decodeHello(m.payload());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version[3], kMinServerBuild);

    std::array<uint8_t, 16> nonce{};
    std::array<uint8_t, 64> block{};
    SpyInfoFields f;
    f.userName = "bob";
    f.macText = "AA-BB-CC-DD-EE-FF";
    Bytes request = encodePresharedRequest(42, nonce, block);
    ASSERT_TRUE(sendMessage(socket, encodeAuthRequest(request, buildSpyInfo(f)), error));
    ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgFault);
    EXPECT_EQ(decodeText(m.payload()), "no authentication here");

    ASSERT_TRUE(server.waitForSessions(1, 5s));
    EXPECT_TRUE(server.failures().empty());
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    auto version = sim::parseClientVersion(got[0].payload);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->loginKind, 2);
    EXPECT_EQ(got[1].totalLength, 94);
    auto req = sim::parsePresharedRequest(got[1].payload);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->userId, 42u);
    auto spy = sim::parseMachineBlock(got[1].machineBlock);
    ASSERT_TRUE(spy);
    EXPECT_EQ(spy->userName, "bob");
    EXPECT_EQ(spy->macText, "AA-BB-CC-DD-EE-FF");
    EXPECT_EQ(spy->tail, "0");
}

TEST_F(SocketTest, OversizedPayloadIsRefusedBeforeReading) {
    Bytes payload(6145);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    start({ScriptStep::send(sim::frame(sim::wire::kAuthResult, payload)), ScriptStep::hold()});
    ReceivedMessage m;
    ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::TooLong);
    EXPECT_EQ(m.errorText, "Error : nRequired > nBufLen");
    EXPECT_EQ(m.header.totalLength, 6153);
    // Nothing of the payload was read: its first bytes are still waiting.
    uint8_t first[4];
    int error = 0;
    ASSERT_EQ(socket.receiveData(first, 4, 4, error), 4);
    EXPECT_EQ(Bytes(first, first + 4), Bytes(payload.begin(), payload.begin() + 4));
}

TEST_F(SocketTest, LargestPayloadIsReceived) {
    Bytes payload(kMaxPayload, 0x5C);
    start({ScriptStep::send(sim::frame(sim::wire::kAuthResult, payload)), ScriptStep::hold()});
    ReceivedMessage m;
    ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::Ok);
    EXPECT_EQ(m.length, 6144);
    EXPECT_EQ(decodeAuthResult(m.payload()).size(), 6144u);  // no zero byte: the whole payload
}

TEST_F(SocketTest, IgnoredIsABareHeader) {
    // The header claims a payload; the client takes none and reads the next header at once.
    Bytes bytes = sim::header(sim::wire::kIgnored, 20);
    Bytes next = sim::frame(sim::wire::kAuthResult, sim::textPayload("ok", true));
    bytes.insert(bytes.end(), next.begin(), next.end());
    start({ScriptStep::send(bytes), ScriptStep::hold()});
    ReceivedMessage m;
    ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgIgnored);
    EXPECT_EQ(m.length, 0);
    ASSERT_EQ(receiveMessage(socket, m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgAuthResult);
    EXPECT_EQ(decodeAuthResult(m.payload()), "ok");
}

TEST_F(SocketTest, UnreadableAndTruncatedFrames) {
    Bytes bytes = sim::header(sim::wire::kFault, 7);
    start({ScriptStep::send(bytes), ScriptStep::hold()});
    ReceivedMessage m;
    EXPECT_EQ(receiveMessage(socket, m), ReceiveStatus::Unreadable);
}

TEST_F(SocketTest, FrameCutShortByThePeer) {
    Bytes bytes = sim::header(sim::wire::kFault, 100);
    bytes.resize(20, 'x');
    start({ScriptStep::send(bytes), ScriptStep::close()});
    ReceivedMessage m;
    EXPECT_EQ(receiveMessage(socket, m), ReceiveStatus::ReceiveFailed);
    EXPECT_EQ(m.error, 0);
}

TEST(ServerSimulator, WrongTypeIsRecordedAsAFailure) {
    sim::ServerSimulator server;
    server.setScript({ScriptStep::expect(sim::wire::kClientVersion), ScriptStep::hold()});
    std::string err;
    ASSERT_TRUE(server.listen("127.0.0.1", 0, err));
    myTcpSocket s;
    ASSERT_EQ(s.createSocket(server.port()), 0);
    ASSERT_EQ(s.connect("127.0.0.1", kHostDottedAddress), 0);
    int error = 0;
    ASSERT_TRUE(sendMessage(s, encodeBare(MsgSuccessAck), error));
    ASSERT_TRUE(server.waitForSessions(1, 5s));
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_EQ(server.failures()[0], "expected type 3000, got 5501");
}

}  // namespace
}  // namespace corvan::client
