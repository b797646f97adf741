#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/session/auth_configurs.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/config_payload_builders.h"
#include "common/ipc_block.h"
#include "crypto/crlib.h"
#include "testsupport/private_instance.h"
#include "token/tests/usf_test_support.h"

namespace corvan::client {
namespace {

using namespace testing;
namespace mb = common::mailbox;
using Buffer = std::vector<std::uint8_t>;
using Sent = std::pair<std::uint32_t, Buffer>;

Buffer message(std::int32_t type, const Buffer& payload) {
    Buffer out;
    putLe32(out, static_cast<std::uint32_t>(type));
    putLe32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Buffer dnsRecord(std::uint32_t address, const std::string& name) {
    Buffer r;
    putLe32(r, address);
    Buffer field(64, 0);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(name.size(), 64)),
              field.begin());
    r.insert(r.end(), field.begin(), field.end());
    return r;
}

Buffer serverRecord(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    Buffer r(72, 0);
    std::copy(address.begin(), address.end(), r.begin());
    r[4] = static_cast<std::uint8_t>(port);
    r[5] = static_cast<std::uint8_t>(port >> 8);
    return r;
}

std::uint32_t stored(std::array<std::uint8_t, 4> bytes) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(DnsTable, HostNames) {
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(61, 'd');
    struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"intranet", true},        {"mail-1.corp.example", true}, {"A1.B2", true},       {longest, true},
        {longest + "e", false},    {"", false},                   {"-a.example", false}, {"a-.example", false},
        {"a..b", false},           {".a", false},                 {"a.", false},          {"a b", false},
        {"x;reboot", false},       {"a/b", false},                {"a\nb", false},        {std::string(64, 'x'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(validHostName(c.name), c.valid) << c.name;
}

TEST(DnsTable, FileTextByteForByte) {
    Buffer content = dnsRecord(0x0A000001, "host-a.corp");
    const Buffer second = dnsRecord(0xC0A80114, "b");
    content.insert(content.end(), second.begin(), second.end());
    EXPECT_EQ(dnsTableText(content), "# Corvan Begin List \n\t10.0.0.1   host-a.corp\n\t192.168.1.20   b\n"
                                     "# Corvan End List\n");

    // A name that fills its field is read to the field's end; an invalid
    // name and a partial record are left out.
    const std::string full = std::string(31, 'n') + "." + std::string(32, 'm');
    Buffer more = dnsRecord(0x01020304, full);
    const Buffer bad = dnsRecord(0x05060708, "evil;name");
    more.insert(more.end(), bad.begin(), bad.end());
    more.insert(more.end(), 30, 'z');
    EXPECT_EQ(dnsTableText(more), "# Corvan Begin List \n\t1.2.3.4   " + full + "\n# Corvan End List\n");
}

class ConfigServers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        ASSERT_GE(link.peer, 0);
        char pattern[] = "/tmp/corvan-cfg-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tmp = pattern;
        session.serverVersion = {4, 7, 2, 1530};
        context.login = &login;
        context.serverAddress = stored({192, 0, 2, 1});
        context.activeZone.zoneNumber = 3;
        context.activeZoneNumber = 3;
        resetDnsServersChanged();
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& e : log) std::cerr << "log: " << e.toStdString() << "\n";
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }
    bool logged(const QString& text) const { return std::find(log.begin(), log.end(), text) != log.end(); }
    bool loggedStart(const QString& text) const {
        return std::any_of(log.begin(), log.end(), [&](const QString& l) { return l.startsWith(text); });
    }
    // Serves one message and reads its header, as the receive loop does.
    MessageHeader serve(const Buffer& msg) {
        link.serve(msg);
        std::uint8_t head[8];
        int error = -1;
        link.client.receiveData(head, 8, 8, error);
        return readHeader(head);
    }

    std::string tmp;
    Loopback link;
    SessionInfo session;
    LoginContext context;
    token::testing::FakeToken login{token::kKindTovi2};
    FakeMailbox mailbox;
    std::vector<QString> log;
    std::vector<std::string> events;
    std::vector<std::pair<Buffer, int>> storedTables;
    std::vector<std::pair<std::string, int>> orders;
    std::vector<std::pair<std::string, std::vector<std::string>>> settingsRead;
    std::vector<std::string> settingsValues;
    std::unique_ptr<corvan::testing::ScopedEnv> tmpdir;

    std::unique_ptr<AuthConfigurs> make() {
        tmpdir = std::make_unique<corvan::testing::ScopedEnv>("TMPDIR", tmp.c_str());
        ConfigParts parts{&context, &mailbox, [this](const QString& t, const QColor&, bool) { log.push_back(t); }, 1};
        parts.signals.showModuleName = [this](const QString& a, const QString& b, int ms) {
            events.push_back("showModuleName " + a.toStdString() + "|" + b.toStdString() + "|" + std::to_string(ms));
        };
        parts.signals.changeClientTryIcon2 = [this](int s) { events.push_back("icon " + std::to_string(s)); };
        parts.signals.changeLoginActStatus2 = [this](bool a, bool b, unsigned c) {
            events.push_back("act " + std::to_string(a) + std::to_string(b) + std::to_string(c));
        };
        parts.signals.systemConnected = [this](token::LoginType* l) {
            events.push_back(l == &login ? "connected" : "connected?");
        };
        parts.signals.okToShowMsgGroup = [this] { events.push_back("msgGroup"); };
        parts.writeManagerSettingInfo = [this](const QString& a) { events.push_back("manager " + a.toStdString()); };
        parts.runConnectScript = [this](const ScriptSettings&, bool) { events.push_back("connectScript"); };
        parts.storeServerTable = [this](const std::uint8_t* p, std::size_t n, int zone) {
            storedTables.emplace_back(Buffer(p, p + n), zone);
            return true;
        };
        parts.setZoneRandomOrder = [this](const std::string& order, int zone) {
            orders.emplace_back(order, zone);
            return order == "RND";
        };
        parts.readSettings = [this](const std::string& group, const std::vector<std::string>& keys) {
            settingsRead.emplace_back(group, keys);
            return settingsValues;
        };
        return std::make_unique<AuthConfigurs>(std::move(parts));
    }
};

// The service reads the table only where any account could: a file others
// may read in a folder others may search but not list.
TEST_F(ConfigServers, DnsTableWrittenForAnyoneToReadAndHandedToTheService) {
    ::chmod(tmp.c_str(), 0711);
    auto owner = make();
    AuthConfigurs& configurs = *owner;
    Buffer content = dnsRecord(0x0A000001, "host-a.corp");
    const Buffer second = dnsRecord(0xC0A80114, "b");
    content.insert(content.end(), second.begin(), second.end());

    mailbox.replies = {mb::IpcDnsHostsUpdated};
    bool goOn = true;
    ASSERT_TRUE(configurs.handleDnsTable(link.client, serve(message(MsgDnsTable, pack(content))), session, goOn));
    EXPECT_TRUE(goOn);
    const std::string path = configurs.dnsTablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(std::filesystem::path(path).filename(), "localdns.txt");
    EXPECT_EQ(std::filesystem::path(path).parent_path().parent_path(), std::filesystem::path(tmp));
    EXPECT_EQ(readFile(path), dnsTableText(content));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u);
    Buffer sentPath(path.begin(), path.end());
    sentPath.push_back(0);
    EXPECT_EQ(mailbox.sent, (std::vector<Sent>{{mb::IpcDnsHosts, sentPath}}));
    EXPECT_TRUE(logged("DNS table updated."));
    EXPECT_EQ(link.received(), (Buffer{0x7D, 0x15, 0, 0, 8, 0, 0, 0}));

    // The service refuses it; then gives no answer at all.
    mailbox.replies = {mb::IpcDnsHostsNotUpdated};
    ASSERT_TRUE(configurs.handleDnsTable(link.client, serve(message(MsgDnsTable, pack(content))), session, goOn));
    EXPECT_TRUE(logged("Apply DNS table error."));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the earlier table's folder is removed";
    mailbox.replies.clear();
    EXPECT_FALSE(configurs.handleDnsTable(link.client, serve(message(MsgDnsTable, pack(content))), session, goOn));
    EXPECT_FALSE(goOn);
    EXPECT_TRUE(logged("Service not responding."));

    // The file's folder goes with the handlers.
    const std::filesystem::path folder = std::filesystem::path(configurs.dnsTablePath()).parent_path();
    EXPECT_TRUE(std::filesystem::exists(folder));
    owner.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// A temporary folder others cannot search would hide the table from the
// service: it goes to the shared /tmp then.
TEST_F(ConfigServers, DnsTableLeavesAPrivateTemporaryFolderForTheSharedOne) {
    ::chmod(tmp.c_str(), 0700);
    auto owner = make();
    mailbox.replies = {mb::IpcDnsHostsUpdated};
    bool goOn = true;
    ASSERT_TRUE(owner->handleDnsTable(link.client, serve(message(MsgDnsTable, pack(dnsRecord(0x0A000001, "a")))),
                                      session, goOn));
    const std::filesystem::path path = owner->dnsTablePath();
    EXPECT_EQ(path.parent_path().parent_path(), std::filesystem::path("/tmp"));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    owner.reset();
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST_F(ConfigServers, DnsTableFailures) {
    auto owner = make();
    AuthConfigurs& configurs = *owner;
    bool goOn = true;
    // An empty message is no table: nothing read, nothing acknowledged.
    EXPECT_TRUE(configurs.handleDnsTable(link.client, serve(message(MsgDnsTable, {})), session, goOn));
    EXPECT_TRUE(link.received().empty());

    Buffer packed = pack(dnsRecord(0x0A000001, "a"));
    packed[8 + 6] ^= 0xFF;  // inside the zlib stream
    // Raised out of the handler, for the receive loop's failed login.
    try {
        configurs.handleDnsTable(link.client, serve(message(MsgDnsTable, packed)), session, goOn);
        ADD_FAILURE() << "no failure raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "DNSdecompressing... Error");
    }
    EXPECT_FALSE(goOn);
    EXPECT_TRUE(mailbox.sent.empty());
}

TEST_F(ConfigServers, DnsServerTextsAndRestore) {
    auto owner = make();
    AuthConfigurs& configurs = *owner;
    // A restore before any setting sends nothing.
    configurs.configDnsServers(false, 0, 0);
    EXPECT_TRUE(mailbox.sent.empty());

    const auto text = [](const std::string& s) {
        Buffer b(s.begin(), s.end());
        b.push_back(0);
        return b;
    };
    struct {
        std::uint32_t primary, secondary;
        std::string sent;
    } cases[] = {
        // The DNS addresses are numbers, first octet most significant; the
        // server's address is the stored one.
        {0xC0000235, 0xC6336435, "192.0.2.1,192.0.2.53,198.51.100.53"},
        {0, 0x0A000135, "192.0.2.1,10.0.1.53"},
        {0x0A000035, 0, "192.0.2.1,10.0.0.53"},
    };
    for (const auto& c : cases) {
        mailbox.sent.clear();
        mailbox.replies = {mb::IpcDnsServersNotSet};
        configurs.configDnsServers(true, c.primary, c.secondary);
        EXPECT_EQ(mailbox.sent, (std::vector<Sent>{{mb::IpcSetDnsServers, text(c.sent)}}));
    }
    EXPECT_TRUE(logged("Config DNS Server Addresses ... Error."));
    EXPECT_FALSE(dnsServersChanged());

    mailbox.replies = {mb::IpcDnsServersSet};
    configurs.configDnsServers(true, 0x0A000035, 0);
    EXPECT_TRUE(logged("Config DNS Server Addresses ... Done."));
    EXPECT_TRUE(dnsServersChanged());

    mailbox.sent.clear();
    mailbox.replies = {mb::IpcDnsServersReset};
    configurs.configDnsServers(false, 0, 0);
    EXPECT_EQ(mailbox.sent, (std::vector<Sent>{{mb::IpcResetDnsServers, {}}}));
    EXPECT_TRUE(logged("Restore Previous DNS Server Addresses ... Done."));
    mailbox.replies.clear();
    configurs.configDnsServers(false, 0, 0);
    EXPECT_TRUE(logged("Restore Previous DNS Server Addresses ... Error."));
    EXPECT_TRUE(dnsServersChanged());
}

TEST_F(ConfigServers, ServerInformation) {
    auto owner = make();
    AuthConfigurs& configurs = *owner;
    bool goOn = true;
    // Empty: the system is ready, nothing is acknowledged.
    EXPECT_FALSE(configurs.handleServerInfo(link.client, serve(message(MsgServerInfo, {})), session, goOn));
    EXPECT_TRUE(goOn);
    EXPECT_TRUE(loggedStart("Corvan system is ready. ["));
    EXPECT_TRUE(link.received().empty());
    const std::vector<std::string> ready = {"showModuleName Info|Corvan system is ready|10000", "icon 0", "act 114",
                                            "connected", "manager 192.0.2.1", "msgGroup", "connectScript"};
    EXPECT_EQ(events, ready);

    // '0': acknowledged, nothing changes, no ready announcement.
    log.clear();
    events.clear();
    EXPECT_FALSE(configurs.handleServerInfo(link.client, serve(message(MsgServerInfo, {'0', 1, 2})), session, goOn));
    EXPECT_TRUE(goOn);
    EXPECT_EQ(link.received().size(), 8u);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(storedTables.empty());

    // Seventeen records: the first sixteen reach the token's table.
    Buffer list;
    for (int i = 0; i < 17; ++i) {
        const Buffer r = serverRecord({10, 9, 0, static_cast<std::uint8_t>(i + 1)}, static_cast<std::uint16_t>(5000 + i));
        list.insert(list.end(), r.begin(), r.end());
    }
    EXPECT_TRUE(configurs.handleServerInfo(link.client, serve(message(MsgServerInfo, pack(list))), session, goOn));
    ASSERT_EQ(storedTables.size(), 1u);
    EXPECT_EQ(storedTables[0].first, Buffer(list.begin(), list.begin() + 16 * 72));
    EXPECT_EQ(storedTables[0].second, 3);
    EXPECT_TRUE(logged("Updating Corvan server addresses ... Done."));
    EXPECT_EQ(events, ready);

    // A list that does not unpack ends the session.
    Buffer bad = pack(list);
    bad[0] ^= 1;
    EXPECT_FALSE(configurs.handleServerInfo(link.client, serve(message(MsgServerInfo, bad)), session, goOn));
    EXPECT_FALSE(goOn);
    EXPECT_TRUE(logged("Server's information could not be updated:[Server neighbor decompressing... Error]."));
}

TEST_F(ConfigServers, ServerOrder) {
    auto owner = make();
    AuthConfigurs& configurs = *owner;
    bool goOn = true;
    EXPECT_TRUE(configurs.handleServerList(link.client, serve(message(MsgServerList, {'r', 'n', 'd', 0, 'x'})), session,
                                           goOn));
    EXPECT_FALSE(configurs.handleServerList(link.client, serve(message(MsgServerList, {' ', ' '})), session, goOn));
    EXPECT_EQ(orders, (std::vector<std::pair<std::string, int>>{{"RND", 3}, {"  ", 3}}));
    EXPECT_EQ(link.received().size(), 16u);
    const Buffer ack = {0x7D, 0x15, 0, 0, 8, 0, 0, 0};
    EXPECT_FALSE(configurs.handleServerList(link.client, serve(message(MsgServerList, {'0'})), session, goOn));
    EXPECT_FALSE(configurs.handleServerList(link.client, serve(message(MsgServerList, {})), session, goOn));
    EXPECT_EQ(orders.size(), 2u);
    EXPECT_EQ(link.received(), ack) << "the '0' order is acknowledged, the empty one is not read";
    EXPECT_TRUE(goOn);
    EXPECT_TRUE(logged("Server Order Info received and ack sent."));
}

TEST_F(ConfigServers, ScriptOptions) {
    setScriptSettings(ScriptSettings{true, true, true, "a", "b", "c", 1, 2, 3});
    auto owner = make();
    AuthConfigurs& configurs = *owner;
    EXPECT_FALSE(scriptSettings().connectEnabled) << "a new AuthConfigurs starts with empty script settings";
    settingsValues = {"1", "yes", "0", "/opt/pre.sh", "/opt/connect.sh", "", "30", "abc", "-5"};
    configurs.readScriptOptions();
    ASSERT_EQ(settingsRead.size(), 1u);
    EXPECT_EQ(settingsRead[0].first, "ClientOptions//Scripts//");
    EXPECT_EQ(settingsRead[0].second,
              (std::vector<std::string>{"Allow_preconnectscript", "Allow_connectscript", "Allow_disconnectscript",
                                        "Preconnectscript", "Connectscript", "Disconnectscript",
                                        "Preconnectscript_timeout", "Connectscript_timeout",
                                        "Disconnectscript_timeout"}));
    const ScriptSettings s = scriptSettings();
    EXPECT_TRUE(s.preconnectEnabled);
    EXPECT_FALSE(s.connectEnabled);
    EXPECT_FALSE(s.disconnectEnabled);
    EXPECT_EQ(s.preconnectPath, "/opt/pre.sh");
    EXPECT_EQ(s.connectPath, "/opt/connect.sh");
    EXPECT_EQ(s.preconnectTimeout, 30);
    EXPECT_EQ(s.connectTimeout, 0);
    EXPECT_EQ(s.disconnectTimeout, -5);
}

TEST_F(ConfigServers, Tovi3DoesNotRecordTheManager) {
    token::testing::FakeToken tovi3{token::kKindTovi3};
    context.login = &tovi3;
    auto owner = make();
    AuthConfigurs& configurs = *owner;
    configurs.systemReady();
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("manager", 0) == 0; }),
              0);
}

}  // namespace
}  // namespace corvan::client
