#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/session/auth_configurs.h"
#include "client/core/session/scripts.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/config_payload_builders.h"
#include "crypto/crlib.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

using namespace testing;
using Buffer = std::vector<std::uint8_t>;

// The user a script runs as in these tests: "nobody" when the tests run as
// root (a script never runs as root), else the tests' own user.
ConsoleUser testUser() {
    if (::geteuid() == 0) return ConsoleUser{65534, 65534, "nobody"};
    return ConsoleUser{::geteuid(), ::getegid(), "self"};
}

Buffer scriptRecord(const std::string& name, const std::string& line) {
    Buffer r(kScriptRecordSize, 0);
    std::copy(name.begin(), name.end(), r.begin());
    std::copy(line.begin(), line.end(), r.begin() + kScriptNameSize);
    return r;
}

Buffer message(std::int32_t type, const Buffer& payload) {
    Buffer out;
    putLe32(out, static_cast<std::uint32_t>(type));
    putLe32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ScriptNames, OnlyPlainNames) {
    struct {
        const char* name;
        bool valid;
    } cases[] = {{"logon", true},   {"net_map-2.v1", true}, {"", false},        {".", false},
                 {"..", false},     {"../evil", false},     {"a/b", false},     {"c:x", false},
                 {"a b", false},    {"$(reboot)", false},   {"x;y", false},     {"abcdefghijklmnopqrstuvwxyz0123456", false}};
    for (const auto& c : cases) EXPECT_EQ(validScriptName(c.name), c.valid) << c.name;
}

class ConfigScripts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        ASSERT_GE(link.peer, 0);
        char pattern[] = "/tmp/corvan-script-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tmp = pattern;
        // The script's user passes through the folder and writes into out/.
        ASSERT_EQ(::chmod(tmp.c_str(), 0711), 0);
        out = tmp + "/out";
        std::filesystem::create_directory(out);
        ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
        context.sessionInfo.serverVersion = {4, 7, 2, 1530};
        context.activeZone.userId = 100;
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& e : log) std::cerr << "log: " << e.toStdString() << "\n";
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }
    std::unique_ptr<AuthConfigurs> make(std::optional<bool> allow = true) {
        ConfigParts parts{&context, &mailbox, [this](const QString& t, const QColor&, bool) { log.push_back(t); }, 1};
        parts.scripts = &runner;
        parts.allowServerScripts = allow;
        return std::make_unique<AuthConfigurs>(std::move(parts));
    }
    MessageHeader serve(const Buffer& msg) {
        link.serve(msg);
        std::uint8_t head[8];
        int error = -1;
        link.client.receiveData(head, 8, 8, error);
        return readHeader(head);
    }
    // A script that records the user it runs as and where it ran from.
    Buffer idScript(const std::string& name) {
        Buffer p = scriptRecord(name, "id -u > " + out + "/uid");
        const Buffer second = scriptRecord("", "echo \"$0\" > " + out + "/path");
        p.insert(p.end(), second.begin(), second.end());
        return p;
    }

    std::string tmp, out;
    corvan::testing::ScopedEnv tmpdir{"TMPDIR", "/nonexistent-until-setup"};
    Loopback link;
    LoginContext context;
    FakeMailbox mailbox;
    std::vector<QString> log;
    std::optional<ConsoleUser> consoleUser = testUser();
    ScriptRunner runner{[this] { return consoleUser; }};
};

TEST_F(ConfigScripts, ServerScriptRunsAsTheConsoleUserAndIsRemoved) {
    corvan::testing::ScopedEnv dir{"TMPDIR", tmp.c_str()};
    auto configurs = make();
    ASSERT_TRUE(configurs->handleScripts(link.client, serve(message(MsgScripts, idScript("logon")))));
    EXPECT_EQ(readFile(out + "/uid"), std::to_string(testUser().uid) + "\n");
    const std::string ranFrom = readFile(out + "/path");
    ASSERT_FALSE(ranFrom.empty());
    EXPECT_EQ(std::filesystem::path(ranFrom.substr(0, ranFrom.size() - 1)).filename(), "logon.sh");
    EXPECT_FALSE(std::filesystem::exists(ranFrom.substr(0, ranFrom.size() - 1))) << "removed after the run";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ranFrom.substr(0, ranFrom.size() - 1)).parent_path()));
    EXPECT_EQ(link.received(), (Buffer{0x7D, 0x15, 0, 0, 8, 0, 0, 0}));
}

TEST_F(ConfigScripts, NothingRunsWithoutAPlainNameAUserOrPermission) {
    corvan::testing::ScopedEnv dir{"TMPDIR", tmp.c_str()};
    struct {
        const char* what;
        std::string name;
        std::optional<ConsoleUser> user;
        std::optional<bool> allow;
        bool result;
    } cases[] = {
        {"a name with a path", "../x", testUser(), true, false},
        {"nobody at the console", "logon", std::nullopt, true, true},
        {"root at the console", "logon", ConsoleUser{0, 0, "root"}, true, true},
        {"refused by the settings", "logon", testUser(), false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        consoleUser = c.user;
        auto configurs = make(c.allow);
        EXPECT_EQ(configurs->handleScripts(link.client, serve(message(MsgScripts, idScript(c.name)))), c.result);
        EXPECT_FALSE(std::filesystem::exists(out + "/uid"));
        link.received();
    }
    // Nothing was left behind in the temporary folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp)) ++entries;
    EXPECT_EQ(entries, 1u);
}

// In GUI mode a server's script runs as the GUI's own user whether or not
// that user holds the console's seat (a remote display, a headless session,
// another user at the console); console mode keeps to the seat's user.
TEST_F(ConfigScripts, GuiModeServerScriptsRunAsTheGuisOwnUserSeatOrNoSeat) {
    corvan::testing::ScopedEnv dir{"TMPDIR", tmp.c_str()};
    const ConsoleUser other{::geteuid() == 0 ? 65533u : ::geteuid() + 1, 65534, "other"};
    struct {
        const char* what;
        std::optional<ConsoleUser> seat;
        bool guiMode;
        std::optional<uid_t> ranAs;
    } cases[] = {
        {"GUI, nobody at the console", std::nullopt, true, testUser().uid},
        {"GUI, another user at the console", other, true, testUser().uid},
        {"console mode, nobody at the console", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        consoleUser = c.seat;
        ScriptRunner gui{[this] { return consoleUser; }, [] { return std::optional<ConsoleUser>(testUser()); }};
        ConfigParts parts{&context, &mailbox, [this](const QString& t, const QColor&, bool) { log.push_back(t); }, 1};
        parts.scripts = &gui;
        parts.allowServerScripts = true;
        context.guiMode = c.guiMode;
        AuthConfigurs configurs(std::move(parts));
        EXPECT_TRUE(configurs.handleScripts(link.client, serve(message(MsgScripts, idScript("logon")))));
        link.received();
        if (c.ranAs) {
            EXPECT_EQ(readFile(out + "/uid"), std::to_string(*c.ranAs) + "\n");
        } else {
            EXPECT_FALSE(std::filesystem::exists(out + "/uid"));
        }
        std::filesystem::remove(out + "/uid");
    }
    context.guiMode = true;
}

TEST_F(ConfigScripts, ZoneUsersBelow100ReadAndDropTheMessage) {
    corvan::testing::ScopedEnv dir{"TMPDIR", tmp.c_str()};
    context.activeZone.userId = 99;
    auto configurs = make();
    Buffer stream = message(MsgScripts, idScript("logon"));
    const Buffer next = message(MsgServerList, {'R', 'N', 'D'});
    stream.insert(stream.end(), next.begin(), next.end());
    link.serve(stream);
    std::uint8_t head[8];
    int error = -1;
    ASSERT_EQ(link.client.receiveData(head, 8, 8, error), 8);
    EXPECT_TRUE(configurs->handleScripts(link.client, readHeader(head)));
    EXPECT_FALSE(std::filesystem::exists(out + "/uid"));
    EXPECT_TRUE(link.received().empty()) << "no acknowledgement";
    // The next message is where it should be.
    ASSERT_EQ(link.client.receiveData(head, 8, 8, error), 8);
    EXPECT_EQ(readHeader(head).type, MsgServerList);

    // An empty script message of a user of 100 is acknowledged.
    context.activeZone.userId = 100;
    ASSERT_EQ(link.client.receiveData(head, 3, 3, error), 3);
    EXPECT_TRUE(configurs->handleScripts(link.client, serve(message(MsgScripts, {}))));
    EXPECT_EQ(link.received().size(), 8u);
}

TEST_F(ConfigScripts, ConfiguredScriptsRunOnlyWhenEnabled) {
    const std::string script = tmp + "/connect.sh";
    {
        std::ofstream f(script);
        f << "#!/bin/sh\nid -u > " << out << "/connect\n";
    }
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    ScriptSettings s;
    s.connectPath = script;
    s.connectTimeout = 0;
    for (bool gui : {true, false}) {
        s.connectEnabled = false;
        runner.runConnectScript(s, gui);
        EXPECT_FALSE(std::filesystem::exists(out + "/connect"));
        s.connectEnabled = true;
        runner.runConnectScript(s, gui);
        // GUI mode waits for the script's end; console mode gives it a second.
        if (!gui) {
            for (int i = 0; i < 200 && !std::filesystem::exists(out + "/connect"); ++i) ::usleep(10000);
        }
        EXPECT_TRUE(std::filesystem::exists(out + "/connect")) << gui;
        std::filesystem::remove(out + "/connect");
    }
}

}  // namespace
}  // namespace corvan::client
