// The server simulator's logged-in phase seen from a client socket: the
// keepalive challenges and their answers (made with the client's own
// "vesk2fast" handle, the simulator checks them with the Vesk2 core), the
// silent mode, administrator and fault messages, and the two ways a session
// ends (the client's good-bye, the server's close).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "client/core/net/my_socket.h"
#include "client/core/session/message_io.h"
#include "client/core/session/messages.h"
#include "crypto/crlib.h"
#include "sim/server/server_simulator.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using sim::ScriptStep;

std::array<uint8_t, 32> testKey() {
    std::array<uint8_t, 32> key{};
    std::mt19937 rng(32);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    return key;
}

// The answer the client sends: the challenge through "vesk2fast", ECB, under the key.
std::array<uint8_t, 16> answerFor(const std::array<uint8_t, 16>& challenge, std::array<uint8_t, 32> key) {
    std::array<uint8_t, 16> out{};
    crypto::CryptoHandle* h = nullptr;
    EXPECT_EQ(crypto::crlib_create_handle(&h, "vesk2fast"), crypto::CRLIB_OK);
    int32_t op = crypto::OP_ENCRYPT, mode = crypto::MODE_ECB, keyLength = 32;
    uint8_t* sealed = nullptr;
    int32_t sealedLength = 0;
    EXPECT_EQ(crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_OPERATION, &op, nullptr), crypto::CRLIB_OK);
    EXPECT_EQ(crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_KEY, key.data(), &keyLength), crypto::CRLIB_OK);
    EXPECT_EQ(crypto::crlib_control(h, crypto::CTRL_SET, crypto::CTRL_MODE, &mode, nullptr), crypto::CRLIB_OK);
    EXPECT_EQ(crypto::crlib_transform(h, challenge.data(), 16, &sealed, &sealedLength), crypto::CRLIB_OK);
    if (sealed && sealedLength == 16) std::memcpy(out.data(), sealed, 16);
    std::free(sealed);
    crypto::crlib_remove_handle(h);
    return out;
}

class ServerSession : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK); }
    void TearDown() override { simulator.stop(); }

    // Starts the simulator with a logged-in phase only, and connects.
    void start(std::chrono::milliseconds interval, bool silent = false) {
        sim::KeepAliveOptions o;
        o.interval = interval;
        o.silent = silent;
        o.key = [] { return testKey(); };
        simulator.setScript({ScriptStep::loggedIn(o)});
        std::string error;
        ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
        ASSERT_EQ(socket.createSocket(simulator.port()), 0);
        ASSERT_EQ(socket.setReceiveTimeout(10000), 0);
        ASSERT_EQ(socket.connect("127.0.0.1", kHostDottedAddress), 0);
        ASSERT_TRUE(simulator.waitForLoggedIn(10s));
    }

    ReceiveStatus next(ReceivedMessage& m) { return receiveMessage(socket, m); }

    // Receives a keepalive and answers it (rightly, or spoiled).
    void answerOne(bool spoil = false) {
        ReceivedMessage m;
        ASSERT_EQ(next(m), ReceiveStatus::Ok);
        ASSERT_EQ(m.header.type, MsgKeepAlive);
        ASSERT_EQ(m.header.totalLength, 24);
        const auto challenge = decodeKeepAlive(m.payload());
        ASSERT_TRUE(challenge);
        auto answer = answerFor(*challenge, testKey());
        if (spoil) answer[15] ^= 1;
        int error = 0;
        ASSERT_TRUE(sendMessage(socket, encodeKeepAliveResponse(answer), error));
    }

    sim::ServerSimulator simulator;
    myTcpSocket socket;
};

TEST_F(ServerSession, KeepalivesComeAtTheIntervalAndRightAnswersCount) {
    start(20ms);
    std::array<uint8_t, 16> first{};
    for (int i = 0; i < 3; ++i) {
        ReceivedMessage m;
        ASSERT_EQ(next(m), ReceiveStatus::Ok);
        ASSERT_EQ(m.header.type, MsgKeepAlive);
        const auto challenge = decodeKeepAlive(m.payload());
        ASSERT_TRUE(challenge);
        if (i == 0) first = *challenge;
        if (i > 0) {
            EXPECT_NE(*challenge, first);  // fresh random bytes each time
        }
        int error = 0;
        ASSERT_TRUE(sendMessage(socket, encodeKeepAliveResponse(answerFor(*challenge, testKey())), error));
    }
    ASSERT_TRUE(simulator.waitForKeepAliveAnswers(3, 10s));
    EXPECT_GE(simulator.keepAlivesSent(), 3u);
    int error = 0;
    ASSERT_TRUE(sendMessage(socket, encodeBare(MsgCloseConnection), error));
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    EXPECT_EQ(simulator.received().back().type, MsgCloseConnection);
}

TEST_F(ServerSession, WrongAnswersAndUnaskedAnswersAreFailures) {
    start(20ms);
    answerOne(/*spoil=*/true);
    answerOne();
    ASSERT_TRUE(simulator.waitForKeepAliveAnswers(1, 10s));
    socket.close();
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));
    // A client that leaves without a good-bye adds nothing.
    EXPECT_EQ(simulator.failures(), std::vector<std::string>{"keepalive answer does not match its challenge"});
    EXPECT_EQ(simulator.keepAliveAnswers(), 1u);
}

TEST_F(ServerSession, AdministratorAndFaultMessagesOnDemand) {
    start(1h);  // no keepalive gets in between
    simulator.sendAdminMessage(u"Maintenance at 22:00 \u00e9");
    simulator.sendFault("Access revoked.");
    ReceivedMessage m;
    ASSERT_EQ(next(m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgAdminMessage);
    // The text and its closing zero, as UTF-16LE.
    EXPECT_EQ(decodeServerAdminMessage(m.payload()), std::u16string(u"Maintenance at 22:00 \u00e9") + u'\0');
    ASSERT_EQ(next(m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgFault);
    EXPECT_EQ(decodeText(m.payload()), "Access revoked.");
    EXPECT_EQ(simulator.keepAlivesSent(), 0u);
}

TEST_F(ServerSession, SilentServerSendsNothingUntilItSpeaksAgain) {
    start(10ms, /*silent=*/true);
    simulator.sendAdminMessage(u"held back");
    ASSERT_EQ(socket.setReceiveTimeout(200), 0);
    ReceivedMessage m;
    EXPECT_EQ(next(m), ReceiveStatus::ReceiveFailed);  // timed out: nothing came
    EXPECT_EQ(simulator.keepAlivesSent(), 0u);

    ASSERT_EQ(socket.setReceiveTimeout(10000), 0);
    simulator.setSilent(false);
    ASSERT_EQ(next(m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgAdminMessage);  // the held message first
    ASSERT_EQ(next(m), ReceiveStatus::Ok);
    EXPECT_EQ(m.header.type, MsgKeepAlive);
}

TEST_F(ServerSession, MidSessionCloseEndsTheConnection) {
    start(1h);
    simulator.closeSession();
    ReceivedMessage m;
    EXPECT_EQ(next(m), ReceiveStatus::ReceiveFailed);
    EXPECT_EQ(m.error, 0);  // the peer closed
    socket.close();
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));
    EXPECT_FALSE(simulator.loggedIn());
    EXPECT_TRUE(simulator.failures().empty());
}

TEST_F(ServerSession, IntervalChangesWhileRunning) {
    start(1h);
    simulator.setKeepAliveInterval(10ms);
    answerOne();
    answerOne();
    EXPECT_TRUE(simulator.waitForKeepAliveAnswers(2, 10s));
}

}  // namespace
}  // namespace corvan::client
