// A whole session on the core's thread against the server simulator:
// connect -> authenticate with the pre-shared key -> configured ->
// keepalives answered -> logout, and a server fault that reconnects after
// the logout's delay to the next server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <functional>
#include <optional>
#include <thread>

#include "client/core/tests/threads/session_test_support.h"
#include "common/engine_config.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"
#include "testsupport/private_instance.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"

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
        if (auto hook = onReceive) hook();  // a copy: the hook may replace itself
        std::lock_guard g(lock);
        return FakeMailbox::receiveFromService(c, p, t);
    }
    std::function<void()> onReceive;  // runs ahead of every receive
    std::vector<std::uint32_t> commands() {
        std::lock_guard g(lock);
        std::vector<std::uint32_t> out;
        for (const auto& s : sent) out.push_back(s.first);
        return out;
    }
    std::recursive_mutex lock;
};

// A recording clock that runs a hook ahead of every sleep of `ms` or more.
class HookedClock : public RecordingClock {
public:
    using RecordingClock::RecordingClock;
    void sleep(std::chrono::milliseconds ms) override {
        if (auto hook = onSleep; hook && ms >= from) hook();  // a copy: the hook may replace itself
        RecordingClock::sleep(ms);
    }
    std::chrono::milliseconds from{0};
    std::function<void()> onSleep;
};

class WholeSession : public ::testing::Test {
public:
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
    HookedClock clock{log};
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
    // The user's own logout ends the receive it shut down: at most one line
    // of its error (the receive's, or the answer's when the shutdown met a
    // keepalive answer on its way out; none when the loop saw the logout
    // first), and no missed keepalive.
    const auto events = log.events();
    EXPECT_LE(std::count(events.begin(), events.end(), "Receive buffer error.[10038]") +
                  std::count(events.begin(), events.end(), "Send KeepAlive response error.[10038]"),
              1)
        << log.dump();
    for (const auto& e : events) EXPECT_FALSE(e.starts_with("Receive keep alive failed")) << e;

    // Every answer matched its challenge; the good-bye ended the phase.
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    EXPECT_GE(simulator.keepAliveAnswers(), 3u);
    EXPECT_EQ(simulator.received().back().type, MsgCloseConnection);
}

// A module whose engine configuration names `port` (0: a module without one).
class PortedLogin : public KeyedLogin {
public:
    PortedLogin(const std::array<std::uint8_t, 32>& key, std::uint16_t port)
        : KeyedLogin(token::kKindTovi2, key, kZone), port_(port) {}
    int ReadFreeMemory(token::TokenMemoryId id, int len, std::uint8_t* out) override {
        if (id != token::kMemEngineConfig || len != token::kEngineConfigSize || port_ == 0) {
            return KeyedLogin::ReadFreeMemory(id, len, out);
        }
        common::EngineConfig config;
        config.setPort(port_);
        std::memcpy(out, config.data(), static_cast<std::size_t>(len));
        return 0;
    }

private:
    std::uint16_t port_;
};

// Two logins in one process: the second module names no engine port, so its
// session takes the default one, not the port the first module named (which
// the service publishes since the first session).
TEST_F(WholeSession, ALaterModuleWithoutAnEnginePortTakesTheDefaultNotTheEarlierModules) {
    listen({});
    corvan::testing::ScopedEnv serverPort{"CORVAN_SERVER_PORT", port.c_str()};
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    ASSERT_TRUE(core.openSessionCipher());
    const auto portUpdates = [&] {
        std::vector<std::string> out;
        for (const auto& e : log.events())
            if (e.starts_with("Updating GIPS UDP Port")) out.push_back(e);
        return out;
    };
    struct Run {
        std::uint16_t modulePort;
        int published;  // what the service publishes when the session starts
        std::vector<std::string> updates;  // the updates logged so far
    };
    const Run runs[] = {
        {4500, 999, {"Updating GIPS UDP Port to 4500."}},
        {0, 4500, {"Updating GIPS UDP Port to 4500.", "Updating GIPS UDP Port to 999."}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.modulePort);
        {
            std::lock_guard g(mailbox.lock);
            mailbox.published = run.published;
            mailbox.replies = {kIpcEngineReadyReply, mb::IpcUserLogoutReply};
        }
        PortedLogin module(key, run.modulePort);
        const std::size_t sessions = simulator.sessionsDone();
        core.runThreadWithParam(&module, {}, {QStringLiteral("127.0.0.1")}, kZone);
        ASSERT_TRUE(pumpUntil([&] { return core.currentState() == &core.loginState(); })) << log.dump();
        core.cancelLogin(kSessionUserLogout);
        ASSERT_TRUE(waitForCore(core)) << log.dump();
        QCoreApplication::processEvents();
        ASSERT_TRUE(simulator.waitForSessions(sessions + 1, 10s));
        EXPECT_EQ(portUpdates(), run.updates) << log.dump();
        EXPECT_EQ(core.context().engineUdpPort, run.modulePort ? run.modulePort : token::kDefaultModulePort);
    }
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

namespace corvan::client {
namespace {

// A stop (status 2) at any moment of a session is final: no later step
// overwrites it, the wait it meets ends, the server hears one good-bye, the
// service is told once and nothing reconnects.
struct StopMoment {
    const char* name;
    bool fault;  // the server ends the login with a fault (the logout then pauses to reconnect)
    std::function<void(WholeSession&, GClientCore&)> arm;
};

class StopMoments : public WholeSession, public ::testing::WithParamInterface<StopMoment> {};

TEST_P(StopMoments, AStopIsFinal) {
    const StopMoment& m = GetParam();
    if (m.fault) {
        listen({ScriptStep::sendFrame(MsgFault, std::vector<std::uint8_t>{'b', 'y', 'e'}), ScriptStep::hold()});
    } else {
        listen({ScriptStep::hold()});
    }
    corvan::testing::ScopedEnv serverPort{"CORVAN_SERVER_PORT", port.c_str()};
    KeyedLogin module(token::kKindTovi2, key, kZone);
    RecordingFrontEnd front(log);
    auto p = ports();
    p.reconnectDraw = [] { return 0; };
    GClientCore core(&front, std::move(p));
    ASSERT_TRUE(core.openSessionCipher());
    m.arm(*this, core);
    core.runThreadWithParam(&module, {}, {QStringLiteral("127.0.0.1")}, kZone);
    ASSERT_TRUE(waitForCore(core)) << log.dump();

    EXPECT_EQ(core.status(), kSessionUserLogout);
    EXPECT_EQ(log.count("User policies deleted."), 1) << log.dump();
    const auto events = log.events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("Trying "); }), 1)
        << "no second connection\n" << log.dump();
    const auto commands = mailbox.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), mb::IpcUserLogout), 1);
    for (const auto& e : log.events()) {
        EXPECT_FALSE(e.starts_with("Send client IP")) << log.dump();
        EXPECT_FALSE(e.starts_with("Cancel login failed")) << log.dump();
        EXPECT_FALSE(e.starts_with("Service not responding")) << log.dump();
    }
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));
    std::size_t goodByes = 0;
    for (const auto& r : simulator.received()) goodByes += r.type == MsgCloseConnection;
    EXPECT_LE(goodByes, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StopMoments,
    ::testing::Values(
        // The service's engine-ready handshake is where every login waits longest.
        StopMoment{"DuringTheEngineReadyWait", false,
                   [](WholeSession& fixture, GClientCore& core) {
                       // The service answers nothing until the stop; then the logout.
                       fixture.mailbox.onReceive = [&fixture, &core] {
                           core.cancelLogin(kSessionUserLogout);
                           fixture.mailbox.onReceive = [&fixture] {
                               fixture.mailbox.onReceive = nullptr;
                               std::lock_guard g(fixture.mailbox.lock);
                               fixture.mailbox.replies = {mb::IpcUserLogoutReply};
                           };
                       };
                   }},
        // The pause between the ready reply and the client's address.
        StopMoment{"BeforeTheClientAddress", false,
                   [](WholeSession& fixture, GClientCore& core) {
                       fixture.mailbox.replies = {kIpcEngineReadyReply, mb::IpcUserLogoutReply};
                       fixture.clock.from = std::chrono::milliseconds(100);
                       fixture.clock.onSleep = [&fixture, &core] {
                           fixture.clock.onSleep = nullptr;
                           core.cancelLogin(kSessionUserLogout);
                       };
                   }},
        // The server's fault ended the login; the stop comes in the pause
        // before the reconnect.
        StopMoment{"DuringTheReconnectPause", true,
                   [](WholeSession& fixture, GClientCore& core) {
                       fixture.mailbox.replies = {kIpcEngineReadyReply, mb::IpcUserLogoutReply};
                       fixture.clock.from = kReconnectBase;
                       fixture.clock.onSleep = [&fixture, &core] {
                           fixture.clock.onSleep = nullptr;
                           core.cancelLogin(kSessionUserLogout);
                       };
                   }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace corvan::client
