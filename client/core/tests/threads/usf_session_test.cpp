// A whole session from a User Security File, as a user of the file road
// runs it: the file is built with the USF builder (key values, zone record,
// server table pointing at the server simulator on loopback, engine
// configuration), opened and unlocked with its PIN, zone 1 read from it;
// the core then connects, authenticates with the file's key, takes the
// simulator's sealed configuration, answers the simulator's keepalives and
// logs out. The service runs in this process behind the real mailbox: it
// holds the session's policies while the user is logged in (asked through
// the mailbox and seen in the engine's listing) and none after the logout.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <QCoreApplication>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "client/core/net/service_mailbox.h"
#include "client/core/session/auth_configurs.h"
#include "client/core/settings/zone_reader.h"
#include "client/core/tests/threads/session_test_support.h"
#include "client/core/tests/zone_test_support.h"
#include "common/common_tools.h"
#include "common/engine_config.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "platform/registry.h"
#include "platform/shared_section.h"
#include "service/engine/engine.h"
#include "sim/inproc/in_process_service.h"
#include "sim/server/config_messages.h"
#include "sim/server/login_script.h"
#include "sim/server/server_simulator.h"
#include "testsupport/private_instance.h"
#include "token/usf/login_type_usf.h"
#include "token/usf/usf_builder.h"

namespace corvan::client {
namespace {

using namespace std::chrono_literals;
using namespace corvan::client::testing;
using namespace settings::testing_support;
using sim::ScriptStep;
namespace mb = common::mailbox;

constexpr std::int32_t kUser = 4242;
constexpr std::uint16_t kServicePort = 4500;  // what the service publishes at start
constexpr std::uint16_t kFilePort = 4600;     // the file's engine configuration
constexpr char kPin[] = "86420";

std::uint32_t ip(const char* text) { return ::inet_addr(text); }

void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Two simple host policies (288-byte records) passed in the clear.
Bytes specificPolicies() {
    Bytes content(4, 0);
    for (const char* peer : {"10.9.0.1", "10.9.0.2"}) {
        Bytes r(kSimplePolicyRecordSize, 0);
        put32(r, 0, ip(peer));
        put32(r, 4, 0xFFFFFFFFu);
        put32(r, 272, 0xFFFFFFFFu);
        put32(r, 276, 0xFFFFFFFFu);
        content.insert(content.end(), r.begin(), r.end());
    }
    put32(content, 0, static_cast<std::uint32_t>(content.size()));
    return content;
}

std::size_t ownedBy(const std::vector<sim::InProcessService::ListedPolicy>& policies, std::uint32_t owner) {
    std::size_t n = 0;
    for (const auto& p : policies) n += p.owner == owner;
    return n;
}

class UsfSession : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        std::mt19937 rng(97);
        for (auto& b : key) b = static_cast<std::uint8_t>(rng());
        auth = std::make_shared<sim::PresharedServerAuth>(key);
        registry = std::make_shared<platform::MemoryRegistry>();
        platform::installProcessRegistry(registry);
        sim::InProcessService::Options options;
        options.port = kServicePort;
        service = std::make_unique<sim::InProcessService>(options);
        setServicePollInterval(2ms);
        AuthConfigurs::clearAccessRules();
    }
    void TearDown() override {
        simulator.stop();
        setServicePollInterval(100ms);
        std::error_code ec;
        platform::SharedSection::unlink(kUpdaterSection, ec);
        service.reset();
        token::initModule(nullptr);
        token::resetModuleState();  // the file's engine port goes with it
        platform::installProcessRegistry(nullptr);
    }

    // The file the user was given: the zone key as key values 2 and 3, zone
    // 1 with one server on loopback whose engine port is left to the file's
    // engine configuration.
    std::string buildFile() {
        token::UsfContents c;
        std::memcpy(c.keyValue2.data(), key.data(), 16);
        std::memcpy(c.keyValue3.data(), key.data() + 16, 16);
        for (std::size_t i = 0; i < c.serial.size(); ++i) c.serial[i] = static_cast<std::uint8_t>(0x40 + i);
        for (std::size_t i = 0; i < c.salt.size(); ++i) c.salt[i] = static_cast<std::uint8_t>(3 * i + 1);
        const Bytes zoneRecord = zone(1, "Head office", kUser, 0x01);
        std::copy(zoneRecord.begin(), zoneRecord.end(), c.zoneRecord.begin());
        const Bytes servers = serverTable({server('1', "127.0.0.1")});
        std::copy(servers.begin(), servers.end(), c.serverTable.begin());
        common::EngineConfig config;
        config.setPort(kFilePort);
        std::memcpy(c.engineConfig.data(), config.data(), config.size());
        c.moduleName = "ROADUSF";
        const std::string file = (files.path() / "user.usf").string();
        std::string error;
        EXPECT_TRUE(token::buildUsf(file, kPin, c, error)) << error;
        return file;
    }

    // The server's side: the login, the sealed configuration (specific
    // policies, the session block, the server table, the scripts that end
    // it), each message
    // acknowledged, then the logged-in phase with keepalives every 20 ms.
    void listen() {
        sim::ScriptedConfiguration config;
        config.build = 1530;
        config.specificPolicies = specificPolicies();
        config.aliases = Bytes(4, 0);
        put32(config.aliases, 0, ip("198.51.100.6"));
        // One neighbour server: the table is stored and the system is ready.
        config.serverInfo = Bytes(72, 0);
        (*config.serverInfo)[0] = 10;
        (*config.serverInfo)[3] = 9;
        Bytes script(kScriptRecordSize, 0);
        std::memcpy(script.data(), "logon", 5);
        std::memcpy(script.data() + kScriptNameSize, "true", 4);
        config.scripts = script;
        const auto keys = [a = auth] {
            sim::ConfigKeys k;
            std::memcpy(k.cipher.data(), a->sessionKeys().data(), 32);
            std::memcpy(k.mac.data(), a->sessionKeys().data() + 32, 32);
            return k;
        };
        sim::LoginScriptOptions o;
        o.build = config.build;
        const std::size_t count = sim::configurationMessages(sim::ConfigKeys{}, config).size();
        for (std::size_t i = 0; i < count; ++i) {
            o.afterLogin.push_back(
                ScriptStep::sendMade([keys, config, i] { return sim::configurationMessages(keys(), config).at(i); }));
            o.afterLogin.push_back(ScriptStep::expect(MsgSuccessAck));
        }
        sim::KeepAliveOptions k;
        k.interval = 20ms;
        o.keepAlive = k;
        simulator.setScript(sim::presharedLoginScript(auth, o));
        std::string error;
        ASSERT_TRUE(simulator.listen("127.0.0.1", 0, error)) << error;
    }

    SessionPorts ports() {
        SessionPorts p;  // the real mailbox, the process registry's options, the real watchdog beat
        p.clock = &clock;
        p.machine = &machine;
        p.cpuid = &cpuid;
        p.runDisconnectScript = [](bool) {};
        p.writeManagerSettings = [this](const std::map<std::string, settings::SettingValue>& values) {
            std::lock_guard g(managerLock);
            for (const auto& [name, value] : values)
                if (const auto* text = std::get_if<std::string>(&value)) manager[name] = *text;
            return true;
        };
        p.makeConfigurator = [](GClientCore& c) -> std::unique_ptr<LoginConfigurator> {
            auto parts = c.configParts();
            parts.allowServerScripts = false;
            parts.setZoneRandomOrder = [](const std::string&, int) { return true; };
            return std::make_unique<AuthConfigurs>(std::move(parts));
        };
        p.receiveTimeoutMs = 20000;
        return p;
    }

    std::array<std::uint8_t, 32> key{};
    std::shared_ptr<sim::PresharedServerAuth> auth;
    std::shared_ptr<platform::MemoryRegistry> registry;
    std::unique_ptr<sim::InProcessService> service;
    sim::ServerSimulator simulator;
    corvan::testing::TempFolder files{"corvan-usf-session"};
    EventLog log;
    RecordingClock clock{log};
    FakeMachine machine;
    NoCpuid cpuid;
    std::mutex managerLock;
    std::map<std::string, std::string> manager;
};

TEST_F(UsfSession, ConnectAuthenticateConfigureKeepAliveAndLogOutWithTheServiceHoldingThePoliciesMeanwhile) {
    const std::string file = buildFile();
    ASSERT_FALSE(HasFailure());
    listen();
    ASSERT_FALSE(HasFailure());
    const std::string port = std::to_string(simulator.port());
    corvan::testing::ScopedEnv serverPort{"CORVAN_SERVER_PORT", port.c_str()};
    corvan::testing::ScopedEnv tmpdir{"TMPDIR", files.path().c_str()};
    registry->setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 1);
    registry->setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "FilePath", file);

    // A GUI session: the ModuleLess option must keep matching the file's
    // kind. The core and its start-up checks come first, as in the program
    // (the checks start the algorithm library afresh).
    RecordingFrontEnd front(log, 1);
    GClientCore core(&front, ports());
    int exits = 0;
    QObject::connect(&core, &GClientCore::forcedlyExit, &core, [&](bool) { ++exits; });
    core.checkSystem();
    EXPECT_EQ(exits, 0) << "the service answers its ping";

    // The file road: the options name the file, the PIN unlocks it, zone 1
    // is read by its number.
    std::string message, path;
    ASSERT_TRUE(common::readModuleLessOption(message, path)) << message;
    ASSERT_EQ(path, file);
    token::LoginTypeUSF usf;
    usf.SetFileName(path.c_str());
    ASSERT_EQ(usf.OpenDevice(0), 0);
    ASSERT_EQ(usf.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(kPin), static_cast<int>(std::strlen(kPin))), 0);
    settings::ZoneItem zone;
    zone.zoneNumber = 1;
    settings::ServerList servers;
    ASSERT_TRUE(settings::readZoneByNumber(usf, zone, servers, message)) << message;
    ASSERT_EQ(zone.serverCount, 1);
    ASSERT_EQ(zone.userId, kUser);

    std::vector<bool> loginStatus;
    QObject::connect(&core, &GClientCore::changeLoginStatusSig, &core, [&](bool s) { loginStatus.push_back(s); });
    const auto startGeneration = service->engine().generation();
    core.runThreadWithParam(&usf, QString::fromLatin1(kPin), {}, zone.zoneNumber);

    // Logged in, keepalives answered under the third session key (the
    // simulator checks each answer against its challenge).
    ASSERT_TRUE(simulator.waitForLoggedIn(30s)) << log.dump();
    ASSERT_TRUE(pumpUntil([&] { return simulator.keepAliveAnswers() >= 3; })) << log.dump();
    ASSERT_EQ(core.currentState(), &core.loginState());
    EXPECT_EQ(core.status(), kSessionRunning);
    const auto events = log.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("Corvan system is ready."); }))
        << log.dump();
    // The file's engine port went to the service before the connection.
    EXPECT_TRUE(log.contains("Updating GIPS UDP Port to 4600.")) << log.dump();
    EXPECT_EQ(publishedEnginePort(), kFilePort);

    // The service as a client asks it, and its engine's listing.
    ASSERT_TRUE(service->engine().waitRunning(10s, startGeneration));
    const auto status = exchangeWithService(mb::IpcStatusQuery, {}, kQuickServiceTries);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->command, mb::IpcStatusReply);
    EXPECT_EQ(status->payload.size(), sizeof(mb::EngineStatus));
    const mb::SessionInfo session = service->session();
    EXPECT_EQ(session.ownerId, static_cast<std::uint32_t>(kUser));
    EXPECT_EQ(session.serverAddress, ip("127.0.0.1"));
    const auto during = service->policies();
    EXPECT_EQ(ownedBy(during, kUser), 8u) << "four per host record";  // in and out, lists and trees
    bool towardsPeer = false;
    for (const auto& p : during) towardsPeer = towardsPeer || p.listing.find("10.9.0.2") != std::string::npos;
    EXPECT_TRUE(towardsPeer);
    {
        std::lock_guard g(managerLock);
        EXPECT_EQ(manager["Server_IP"], "127.0.0.1");
        EXPECT_EQ(manager["Server_Port"], "790");
        EXPECT_EQ(manager["User_ID"].size(), 32u);
    }

    // The user logs out.
    const auto loggedInGeneration = service->engine().generation();
    service->clearReceived();
    core.cancelLogin(kSessionUserLogout);
    ASSERT_TRUE(waitForCore(core)) << log.dump();
    EXPECT_EQ(core.status(), kSessionUserLogout);
    EXPECT_TRUE(log.contains("User policies deleted.")) << log.dump();
    EXPECT_EQ(loginStatus, (std::vector<bool>{true, false}));
    EXPECT_EQ(service->receivedCommands(), std::vector<std::int32_t>{mb::IpcUserLogout});
    EXPECT_FALSE(usf.isOpen()) << "the file is released for the settings dialogs";
    EXPECT_EQ(core.context().serverSocket, nullptr);

    // The logout restarts the engine, which lets go of everything the
    // session delivered.
    ASSERT_TRUE(pumpUntil([&] {
        return !service->engine().restartPending() && service->engine().generation() > loggedInGeneration;
    }));
    ASSERT_TRUE(service->engine().waitRunning(10s, loggedInGeneration));
    EXPECT_TRUE(service->policies().empty());
    const auto after = exchangeWithService(mb::IpcStatusQuery, {}, kQuickServiceTries);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->command, mb::IpcStatusReply);

    // The server heard the good-bye and found every answer right.
    ASSERT_TRUE(simulator.waitForSessions(1, 10s));
    EXPECT_TRUE(simulator.failures().empty()) << simulator.failures().front();
    ASSERT_FALSE(simulator.received().empty());
    EXPECT_EQ(simulator.received().back().type, MsgCloseConnection);
}

}  // namespace
}  // namespace corvan::client
