// A whole session on the core's thread against the server simulator:
// connect -> authenticate with the pre-shared key -> configured ->
// keepalives answered -> logout, and a server fault that reconnects after
// the logout's delay to the next server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <thread>

#include "client/core/tests/threads/session_test_support.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using namespace corvan::client::testing;
using sim::ScriptStep;
namespace mb = common::mailbox;

constexpr int kZone = 1;

// A mailbox whose replies may be read from two threads (the session thread
// and the test's).
class LockedMailbox : public FakeMailbox {
public:
    bool sendToService(std::uint32_t c, std::span<const std::uint8_t> p, int t) override {
        std::lock_guard g(lock);
        return FakeMailbox::sendToService(c, p, t);
    }
    bool receiveFromService(std::uint32_t& c, std::vector<std::uint8_t>& p, int t) override {
        std::lock_guard g(lock);
        return FakeMailbox::receiveFromService(c, p, t);
    }
    std::vector<std::uint32_t> commands() {
        std::lock_guard g(lock);
        std::vector<std::uint32_t> out;
        for (const auto& s : sent) out.push_back(s.first);
        return out;
    }
    std::recursive_mutex lock;
};

class WholeSession : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
        server = std::make_shared<sim::PresharedServerAuth>(key);
    }
    void TearDown() override {
        simulator.stop();
        token::initModule(nullptr);
    }

    SessionPorts ports() {
        SessionPorts p;
        p.mailbox = &mailbox;
        p.clock = &clock;
        p.machine = &machine;
        p.cpuid = &cpuid;
        p.clientOption = [](const char*) { return std::string(); };
        p.makeConfigurator = [](GClientCore&) { return std::make_unique<FakeConfigurator>(); };
        p.runDisconnectScript = [](bool) {};
        p.mailboxTries = 1;
        p.receiveTimeoutMs = 20000;
        return p;
    }

    // The login, then `after` behind the configuration's last message, then
    // the simulator's logged-in phase when `keepAlive` is given.
    void listen(std::vector<ScriptStep> after, std::optional<sim::KeepAliveOptions> keepAlive = std::nullopt) {
        sim::LoginScriptOptions o;
        o.afterLogin.push_back(ScriptStep::sendFrame(MsgScripts, std::vector<std::uint8_t>(520, 0)));
        for (auto& s : after) o.afterLogin.push_back(std::move(s));
        o.keepAlive = keepAlive;
        simulator.setScript(sim::presharedLoginScript(server, o));
        std::string error;
        ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
        port = std::to_string(simulator.port());
    }

    std::array<std::uint8_t, 32> key{};
    std::shared_ptr<sim::PresharedServerAuth> server;
    sim::ServerSimulator simulator;
    std::string port;
    EventLog log;
    RecordingClock clock{log};
    LockedMailbox mailbox;
    FakeMachine machine;
    NoCpuid cpuid;
};

TEST_F(WholeSession, ConnectAuthenticateConfigureAnswerKeepalivesAndLogOut) {
    // The simulator's logged-in phase: a fresh challenge every 20 ms, each
    // answer checked against the Vesk2 block under the third session key.
    sim::KeepAliveOptions keepAlive;
    keepAlive.interval = 20ms;
    listen({}, keepAlive);
    corvan::testing::ScopedEnv serverPort{"CORVAN_SERVER_PORT", port.c_str()};
    mailbox.replies = {kIpcEngineReadyReply};

    KeyedLogin module(token::kKindTovi2, key, kZone);
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    ASSERT_TRUE(core.openSessionCipher());
    std::vector<bool> loginStatus;
    QObject::connect(&core, &GClientCore::changeLoginStatusSig, &core, [&](bool s) { loginStatus.push_back(s); });
    core.runThreadWithParam(&module, {}, {QStringLiteral("127.0.0.1")}, kZone);

    ASSERT_TRUE(simulator.waitForLoggedIn(30s)) << log.dump();
    ASSERT_TRUE(pumpUntil([&] { return simulator.keepAliveAnswers() >= 3; })) << log.dump();
    ASSERT_TRUE(pumpUntil([&] { return core.currentState() == &core.loginState(); }));
    EXPECT_EQ(core.status(), kSessionRunning);
    mailbox.replies.push_back(mb::IpcUserLogoutReply);
    core.cancelLogin(kSessionUserLogout);
    ASSERT_TRUE(waitForCore(core)) << log.dump();
    QCoreApplication::processEvents();

    EXPECT_EQ(core.status(), kSessionUserLogout);
    EXPECT_TRUE(log.contains("User policies deleted.")) << log.dump();
    EXPECT_EQ(mailbox.commands(), (std::vector<std::uint32_t>{kIpcEngineReady, mb::IpcUserLogout}));
    EXPECT_EQ(loginStatus, (std::vector<bool>{true, false}));
    EXPECT_EQ(core.context().serverSocket, nullptr);
    // The user's own logout is no error.
    for (const auto& e : log.events()) EXPECT_FALSE(e.starts_with("Receive buffer error.")) << e;

    // Every answer matched its challenge; the good-bye ended the phase.
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    EXPECT_GE(simulator.keepAliveAnswers(), 3u);
    EXPECT_EQ(simulator.received().back().type, MsgCloseConnection);
}

TEST_F(WholeSession, AFaultReconnectsAfterTheDelayToTheNextServerAndKeepsTheServerIndex) {
    listen({ScriptStep::sendFrame(MsgFault, std::vector<std::uint8_t>{'b', 'y', 'e'}), ScriptStep::hold()});
    corvan::testing::ScopedEnv serverPort{"CORVAN_SERVER_PORT", port.c_str()};
    mailbox.replies = {kIpcEngineReadyReply, mb::IpcUserLogoutReply};

    KeyedLogin module(token::kKindTovi2, key, kZone);
    RecordingFrontEnd front(log);
    auto p = ports();
    p.reconnectDraw = [] { return 3; };
    // The second connect run: the user gives up during its first attempt.
    GClientCore* corePtr = nullptr;
    int resolved = 0;
    p.resolveHost = [&](const std::string& host, int&) -> std::optional<std::uint32_t> {
        if (++resolved == 2) corePtr->cancelLogin(kSessionUserLogout);
        in_addr a{};
        ::inet_pton(AF_INET, host.c_str(), &a);
        return a.s_addr;
    };
    GClientCore core(&front, std::move(p));
    corePtr = &core;
    ASSERT_TRUE(core.openSessionCipher());
    core.runThreadWithParam(&module, {}, {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}, kZone);
    ASSERT_TRUE(waitForCore(core)) << log.dump();

    EXPECT_TRUE(log.contains("bye")) << log.dump();
    EXPECT_TRUE(log.contains("User policies deleted."));
    EXPECT_TRUE(log.contains("sleep 6500")) << log.dump();  // 5,000 + 3 x 500
    EXPECT_EQ(resolved, 2);  // the second run started with the second name
    EXPECT_EQ(core.values().serverIndex.load(), 1);
    EXPECT_EQ(core.status(), kSessionUserLogout);
}

}  // namespace
}  // namespace corvan::client
