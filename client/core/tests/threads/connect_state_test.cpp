// The connecting state on the core's thread: the order of the attempts and
// the waits between passes (a recording clock), host names resolved in
// order, a pending forced PIN change, the login-kind check and the
// ManagerSettingInfo record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "client/core/tests/threads/session_test_support.h"
#include "crypto/crlib.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

using namespace corvan::client::testing;

// A loopback port on which nobody listens: every connect is refused at once.
int deadPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Attempts ("try a.b.c.d") and sleeps ("sleep N") in the order they came.
std::vector<std::string> attemptsAndSleeps(const EventLog& log) {
    std::vector<std::string> out;
    for (const auto& e : log.events()) {
        if (e.rfind("Trying ", 0) == 0) out.push_back("try " + e.substr(7, e.find(' ', 7) - 7));
        if (e.rfind("sleep ", 0) == 0) out.push_back(e);
    }
    return out;
}

class ConnectState : public ::testing::Test {
protected:
    void SetUp() override {
        qtApp();
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        port = std::to_string(deadPort());
        serverPort = std::make_unique<corvan::testing::ScopedEnv>("CORVAN_SERVER_PORT", port.c_str());
    }
    void TearDown() override { token::initModule(nullptr); }

    SessionPorts ports() {
        SessionPorts p;
        p.mailbox = &mailbox;
        p.clock = &clock;
        p.watchdogClock = &clock;
        p.machine = &machine;
        p.cpuid = &cpuid;
        p.clientOption = [this](const char* key) {
            std::lock_guard g(optionLock);
            auto it = options.find(key);
            return it == options.end() ? std::string() : it->second;
        };
        p.makeConfigurator = [](GClientCore&) { return std::make_unique<FakeConfigurator>(); };
        p.writeManagerSettings = [this](const std::map<std::string, settings::SettingValue>& v) {
            managerSettings = v;
            return true;
        };
        p.currentMilliseconds = [] { return 0; };
        return p;
    }

    std::string port;
    std::unique_ptr<corvan::testing::ScopedEnv> serverPort;
    EventLog log;
    RecordingClock clock{log};
    FakeMailbox mailbox;
    FakeMachine machine;
    NoCpuid cpuid;
    std::mutex optionLock;
    std::map<std::string, std::string> options;
    std::map<std::string, settings::SettingValue> managerSettings;
};

TEST_F(ConnectState, ThreeDeadServersWaitLongerEachPassAndStopAfterFiveInGuiModeWithReconnectOff) {
    options["ReconnectType"] = "0";
    auto module = tokenWithServers({"127.0.0.11", "127.0.0.12", "127.0.0.13"});
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.runThreadWithParam(&module, {}, {}, 1);
    ASSERT_TRUE(waitForCore(core));

    const std::vector<std::string> pass = {"try 127.0.0.11", "try 127.0.0.12", "try 127.0.0.13"};
    std::vector<std::string> expected;
    for (int n = 0; n < 5; ++n) {
        if (n > 0) expected.push_back("sleep " + std::to_string(3000 * n));
        expected.insert(expected.end(), pass.begin(), pass.end());
        expected.push_back("sleep 3000");
    }
    EXPECT_EQ(attemptsAndSleeps(log), expected) << log.dump();
    EXPECT_EQ(core.values().failedPasses.load(), 5);
    EXPECT_EQ(core.values().serverIndex.load(), 0);
}

TEST_F(ConnectState, ReconnectOnKeepsTryingUntilTheUserLogsOut) {
    options["ReconnectType"] = "1";
    auto module = tokenWithServers({"127.0.0.11", "127.0.0.12"});
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.runThreadWithParam(&module, {}, {}, 1);
    // Well past five passes, then the user logs out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (core.values().failedPasses.load() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(core.values().failedPasses.load(), 8);
    core.cancelLogin(kSessionUserLogout);
    ASSERT_TRUE(waitForCore(core));
    EXPECT_EQ(core.status(), kSessionUserLogout);
}

TEST_F(ConnectState, HostNamesAreResolvedInOrderAndAnUnresolvableOneIsPassedOver) {
    options["ReconnectType"] = "0";
    auto module = tokenWithServers({"127.0.0.99"});
    std::vector<std::string> asked;
    auto p = ports();
    p.resolveHost = [&](const std::string& host, int& error) -> std::optional<std::uint32_t> {
        asked.push_back(host);
        if (host == "nowhere.test") {
            error = -2;
            return std::nullopt;
        }
        in_addr a{};
        ::inet_pton(AF_INET, host == "first.test" ? "127.0.0.21" : "127.0.0.23", &a);
        return a.s_addr;
    };
    RecordingFrontEnd front(log);
    GClientCore core(&front, std::move(p));
    core.runThreadWithParam(&module, {}, {"first.test", "nowhere.test", "third.test"}, 1);
    ASSERT_TRUE(waitForCore(core));

    const std::vector<std::string> once = {"first.test", "nowhere.test", "third.test"};
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3), once);
    EXPECT_EQ(asked.size(), 15u);  // five passes
    const auto seen = attemptsAndSleeps(log);
    EXPECT_EQ(seen.at(0), "try 127.0.0.21");
    EXPECT_EQ(seen.at(1), "try 127.0.0.23");
    EXPECT_TRUE(log.contains("nowhere.test Hostname not found.[-2]")) << log.dump();
    EXPECT_EQ(log.count("try 127.0.0.99"), 0);
}

TEST_F(ConnectState, APendingForcedPinChangeTriesNoServer) {
    auto module = tokenWithServers({"127.0.0.11"});
    const std::uint8_t one = 1;
    ASSERT_EQ(module.WriteMemory(token::kMemForcePinChange, 1, &one), 0);
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.runThreadWithParam(&module, {}, {}, 1);
    ASSERT_TRUE(waitForCore(core));
    EXPECT_TRUE(attemptsAndSleeps(log).empty()) << log.dump();
    EXPECT_EQ(core.status(), kSessionPinChange);
}

TEST_F(ConnectState, ModuleLessSetToFileStopsATokenSessionAtOnce) {
    options["ModuleLess"] = "1";
    options["ReconnectType"] = "1";
    auto module = tokenWithServers({"127.0.0.11"});
    RecordingFrontEnd front(log);
    GClientCore core(&front, ports());
    core.runThreadWithParam(&module, {}, {}, 1);
    ASSERT_TRUE(waitForCore(core));
    EXPECT_TRUE(attemptsAndSleeps(log).empty()) << log.dump();
}

TEST_F(ConnectState, LoginKindCheck) {
    struct Case {
        const char* what;
        int gui;
        const char* moduleLess;
        int kind;
        bool mismatch;
    } cases[] = {
        {"console never mismatches", 0, "1", token::kKindTovi2, false},
        {"token kinds match a token setting", 1, "0", token::kKindTovi3, false},
        {"a file under a token setting", 1, "", token::kKindUSF, true},
        {"a token under a file setting", 1, "1", token::kKindTovi2, true},
        {"a file under a file setting", 1, "1", token::kKindUSF, false},
    };
    for (const auto& c : cases) {
        options["ModuleLess"] = c.moduleLess;
        RecordingFrontEnd front(log, c.gui);
        GClientCore core(&front, ports());
        EXPECT_EQ(core.connectState().checkLoginKind(c.kind), c.mismatch) << c.what;
    }
}

TEST_F(ConnectState, ManagerSettingInfoRecordsPort790WhateverTheServerUsed) {
    struct NoSerialToken : token::testing::FakeToken {
        bool failSerial = false;
        int GetModuleSerial(std::uint8_t* out) override {
            return failSerial ? -1 : FakeToken::GetModuleSerial(out);
        }
    } module;
    RecordingFrontEnd front(log);
    front.loginType = &module;
    GClientCore core(&front, ports());
    core.context().activeZone.userId = 4242;
    core.connectState().writeManagerSettingInfo(QStringLiteral("10.1.2.3"));
    ASSERT_EQ(managerSettings.size(), 3u);
    EXPECT_EQ(std::get<std::string>(managerSettings["Server_Port"]), "790");
    EXPECT_EQ(std::get<std::string>(managerSettings["Server_IP"]), "10.1.2.3");
    const auto id = std::get<std::string>(managerSettings["User_ID"]);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // No serial: an empty identification.
    module.failSerial = true;
    core.connectState().writeManagerSettingInfo(QStringLiteral("10.1.2.3"));
    EXPECT_EQ(std::get<std::string>(managerSettings["User_ID"]), "");
}

// The certificate login's PKCS#11 module and token pass phrase come from the
// installation's configuration file unless the ports name them; a file that
// cannot be read leaves them empty.
TEST_F(ConnectState, CertificateLoginSettingsComeFromTheConfiguration) {
    corvan::testing::TempFolder folder("corvan-core-conf");
    const auto file = folder.path() / "corvan.conf";
    std::ofstream(file) << "[client]\npkcs11_module = /opt/tokens/libtoken-p11.so\ntoken_passphrase = k3y!\n";
    ::chmod(file.c_str(), 0600);
    RecordingFrontEnd front(log);
    {
        corvan::testing::ScopedEnv conf("CORVAN_CONF", file.c_str());
        GClientCore core(&front, ports());
        EXPECT_EQ(core.ports().pkcs11Module, "/opt/tokens/libtoken-p11.so");
        EXPECT_EQ(core.ports().tokenPassphrase, "k3y!");

        SessionPorts named = ports();
        named.pkcs11Module = "/usr/lib/other.so";
        GClientCore given(&front, std::move(named));
        EXPECT_EQ(given.ports().pkcs11Module, "/usr/lib/other.so");
        EXPECT_EQ(given.ports().tokenPassphrase, "");
    }
    corvan::testing::ScopedEnv missing("CORVAN_CONF", (folder.path() / "missing.conf").c_str());
    GClientCore core(&front, ports());
    EXPECT_EQ(core.ports().pkcs11Module, "");
    EXPECT_EQ(core.ports().tokenPassphrase, "");
}

}  // namespace
}  // namespace corvan::client
