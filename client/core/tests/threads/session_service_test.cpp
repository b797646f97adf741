// A whole session with the service in this process: the real engine, its
// policy intake and the service's mailbox thread, the client's own mailbox
// and configuration handlers, the server simulator sending sealed
// configuration. The engine holds the session's policies while the user is
// logged in and none after the logout.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <thread>

#include "client/core/net/service_mailbox.h"
#include "client/core/tests/threads/session_test_support.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "platform/sqlite_registry.h"
#include "service/engine/engine.h"
#include "service/mailbox/command_server.h"
#include "service/mailbox/engine_hooks.h"
#include "service/mailbox/policy_intake.h"
#include "sim/server/config_messages.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using namespace corvan::client::testing;
using sim::ScriptStep;
namespace smb = service::mailbox;

constexpr int kZone = 1;
const std::array<std::uint8_t, 16> kChallenge = {4, 4, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1};

// One simple host policy towards 10.9.0.1, traffic passed in the clear.
Bytes specificPolicies() {
    Bytes content(4 + 288, 0);
    const std::uint32_t total = static_cast<std::uint32_t>(content.size());
    std::memcpy(content.data(), &total, 4);
    std::uint8_t* r = content.data() + 4;
    const std::uint8_t peer[4] = {10, 9, 0, 1};
    std::memcpy(r, peer, 4);
    std::memset(r + 4, 0xFF, 4);                // mask /32
    std::memset(r + 272, 0xFF, 8);              // any port
    return content;
}

// The policies the engine holds: its lists and its address and owner trees.
std::size_t policyCount(service::Engine& engine) {
    using Tree = service::Spad::Tree;
    service::Spad& spad = engine.spad();
    auto changes = spad.beginChanges();
    std::size_t n = spad.inbound().size() + spad.outbound().size();
    for (Tree t : {Tree::SourceIn, Tree::SourceOut, Tree::DestinationIn, Tree::DestinationOut, Tree::Owner})
        n += spad.treeCount(t);
    return n;
}

class SessionWithService : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        instance = std::make_unique<corvan::testing::PrivateInstance>("corvan-session-svc");
        setServicePollInterval(1ms);
        std::error_code ec;
        auto opened = smb::MailboxSections::open(ec);
        ASSERT_TRUE(opened) << ec.message();
        sections = std::make_unique<smb::MailboxSections>(std::move(*opened));

        service::EngineTimings timings;
        timings.logSettle = 0ms;
        timings.readyPoll = 1ms;
        timings.drainAfterUnhook = 5ms;
        timings.pauseAfterClear = 5ms;
        timings.tick = 20ms;
        timings.logPoll = 50ms;
        engineDir = std::make_unique<corvan::testing::TempFolder>("corvan-session-engine");
        engine = std::make_unique<service::Engine>(registry, engineDir->path(), service::EngineParts{}, timings);
        ASSERT_TRUE(engine->start());
        ASSERT_TRUE(engine->waitRunning(10s));
        intake = std::make_unique<smb::PolicyIntake>(*engine, nullptr);
        intake->setEngineWait(10s, 1ms);
        smb::MailboxHooks hooks;
        smb::bindEngine(hooks, *engine);
        smb::bindIntake(hooks, *intake);
        server = std::make_unique<smb::CommandServer>(*sections, std::move(hooks));
        server->setPollInterval(1ms);
        server->start();
    }
    void TearDown() override {
        simulator.stop();
        server.reset();
        intake.reset();
        if (engine) {
            EXPECT_TRUE(engine->stop(10s));
        }
        engine.reset();
        setServicePollInterval(100ms);
        sections.reset();
        smb::MailboxSections::unlinkAll();
        token::initModule(nullptr);
        instance.reset();
    }

    std::unique_ptr<corvan::testing::PrivateInstance> instance;
    std::unique_ptr<smb::MailboxSections> sections;
    platform::MemoryRegistry registry;
    std::unique_ptr<corvan::testing::TempFolder> engineDir;
    std::unique_ptr<service::Engine> engine;
    std::unique_ptr<smb::PolicyIntake> intake;
    std::unique_ptr<smb::CommandServer> server;
    sim::ServerSimulator simulator;
};

TEST_F(SessionWithService, PoliciesStandWhileLoggedInAndGoWithTheLogout) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x30 + 3 * i);
    auto auth = std::make_shared<sim::PresharedServerAuth>(key);

    sim::ScriptedConfiguration config;
    config.build = 1100;
    config.specificPolicies = specificPolicies();
    Bytes script(520, 0);
    std::memcpy(script.data(), "logon", 5);
    std::memcpy(script.data() + 20, "true", 4);
    config.scripts = script;
    const auto keys = [auth] {
        sim::ConfigKeys k;
        std::memcpy(k.cipher.data(), auth->sessionKeys().data(), 32);
        std::memcpy(k.mac.data(), auth->sessionKeys().data() + 32, 32);
        return k;
    };
    sim::LoginScriptOptions o;
    o.build = config.build;
    const std::size_t count = sim::configurationMessages(sim::ConfigKeys{}, config).size();
    for (std::size_t i = 0; i < count; ++i)
        o.afterLogin.push_back(ScriptStep::sendMade([keys, config, i] { return sim::configurationMessages(keys(), config).at(i); }));
    o.afterLogin.push_back(ScriptStep::sendFrame(MsgKeepAlive, kChallenge));
    o.afterLogin.push_back(ScriptStep::expect(MsgKeepAliveResponse));
    o.afterLogin.push_back(ScriptStep::expect(MsgCloseConnection));
    o.afterLogin.push_back(ScriptStep::hold());
    simulator.setScript(sim::presharedLoginScript(auth, o));
    std::string error;
    ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
    const std::string port = std::to_string(simulator.port());
    corvan::testing::ScopedEnv serverPort{"CORVAN_SERVER_PORT", port.c_str()};

    // A software token: the zone key in key values 2 and 3.
    KeyedLogin module(token::kKindUSF, key, kZone);
    EventLog log;
    RecordingClock clock(log);
    FakeMachine machine;
    NoCpuid cpuid;
    SessionPorts p;
    p.clock = &clock;
    p.machine = &machine;
    p.cpuid = &cpuid;
    // A software token: the options must say so.
    p.clientOption = [](const char* k) { return std::string(k) == "ModuleLess" ? "1" : std::string(); };
    p.runDisconnectScript = [](bool) {};
    p.makeConfigurator = [](GClientCore& c) -> std::unique_ptr<LoginConfigurator> {
        auto parts = c.configParts();
        parts.allowServerScripts = false;
        parts.storeServerTable = [](const std::uint8_t*, std::size_t, int) { return true; };
        parts.setZoneRandomOrder = [](const std::string&, int) { return true; };
        return std::make_unique<AuthConfigurs>(std::move(parts));
    };
    p.mailboxTries = 10000;
    p.receiveTimeoutMs = 20000;
    RecordingFrontEnd front(log);
    GClientCore core(&front, std::move(p));
    ASSERT_TRUE(core.openSessionCipher());
    const auto generation = engine->generation();
    core.runThreadWithParam(&module, {}, {QStringLiteral("127.0.0.1")}, kZone);

    const auto until = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(2ms);
        }
        return done();
    };
    ASSERT_TRUE(until([&] {
        for (const auto& m : simulator.received())
            if (m.type == MsgKeepAliveResponse) return true;
        return false;
    })) << log.dump();
    ASSERT_EQ(core.currentState(), &core.loginState());
    ASSERT_TRUE(engine->waitRunning(10s, generation));
    EXPECT_GT(policyCount(*engine), 0u) << log.dump();

    core.cancelLogin(kSessionUserLogout);
    ASSERT_TRUE(waitForCore(core)) << log.dump();
    EXPECT_TRUE(log.contains("User policies deleted.")) << log.dump();
    // The logout restarts the engine, which drops what the client delivered.
    ASSERT_TRUE(until([&] { return !engine->restartPending() && engine->generation() > generation + 1; }));
    ASSERT_TRUE(engine->waitRunning(10s, generation + 1));
    EXPECT_EQ(policyCount(*engine), 0u);
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
}

}  // namespace
}  // namespace corvan::client
