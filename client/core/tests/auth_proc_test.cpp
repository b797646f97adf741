// AuthProc's steps one by one, without a server: zone preparation, the
// choice of the authentication object, the user-management message, the
// client-updater block, and the settings it reads.
#include "client/core/session/auth_proc.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cstdlib>

#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/zone_test_support.h"
#include "crypto/crlib.h"
#include "testsupport/private_instance.h"
#include "token/tests/usf_test_support.h"

namespace corvan::client {
namespace {

using namespace corvan::client::testing;
using namespace corvan::client::settings::testing_support;

class AuthProcSteps : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        qtApp();
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    void TearDown() override { crypto::crlib_finalize(); }

    std::unique_ptr<AuthProc> make() {
        auto p = std::make_unique<AuthProc>(AuthProcParts{ctx, mailbox, configurator, machine, cpuid, clock,
                                                          [this](const char* k) {
                                                              auto it = options.find(k);
                                                              return it == options.end() ? std::string() : it->second;
                                                          },
                                                          platform::SecretString(), kReceiveTimeoutMs});
        QObject::connect(p.get(), &AuthProc::showMessageLog, [this](const QString& t, const QColor&) { lines << t; });
        QObject::connect(p.get(), &AuthProc::changeClientTryIcon2, [this](int s) { icons.push_back(s); });
        return p;
    }

    std::array<std::uint8_t, 32> key{};
    LoginContext ctx;
    FakeMailbox mailbox;
    FakeConfigurator configurator;
    FakeMachine machine;
    NoCpuid cpuid;
    FakeClock clock;
    std::map<std::string, std::string> options;
    QStringList lines;
    std::vector<int> icons;
};

TEST_F(AuthProcSteps, PrepareLoginTakesTheActiveZoneAndItsServers) {
    token::testing::FakeToken t;
    t.put(token::kTovi2FreeSpace, token::kMemZoneTable,
          zoneTable({zone(1, "Office", 150, 0), zone(3, "Branch", 205, 0x01)}));
    t.put(token::kTovi2ProtectedSpace, token::kMemServerTable,
          serverTable({server('1', "10.0.1.1"), server('3', "10.0.3.1"), server('3', "10.0.3.2")}));
    ctx.login = &t;
    auto proc = make();
    EXPECT_EQ(proc->prepareLogin(), 2);
    EXPECT_EQ(ctx.activeZoneNumber, 3);
    EXPECT_EQ(ctx.activeZone.userId, 205);
    EXPECT_TRUE(lines.isEmpty());

    // Once known, the zone is read by its number even when another is marked.
    t.put(token::kTovi2FreeSpace, token::kMemZoneTable,
          zoneTable({zone(1, "Office", 150, 0x01), zone(3, "Branch", 205, 0)}));
    EXPECT_EQ(proc->prepareLogin(), 2);
    EXPECT_EQ(ctx.activeZoneNumber, 3);
}

TEST_F(AuthProcSteps, PrepareLoginWithoutServersFails) {
    token::testing::FakeToken t;
    t.put(token::kTovi2FreeSpace, token::kMemZoneTable, zoneTable({zone(2, "Empty", 150, 0x01)}));
    t.put(token::kTovi2ProtectedSpace, token::kMemServerTable, serverTable({server('1', "10.0.1.1")}));
    ctx.login = &t;
    auto proc = make();
    EXPECT_EQ(proc->prepareLogin(), 0);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("No active server was found. Please view Corvan network setting."));
    EXPECT_EQ(icons, std::vector<int>{1});
    EXPECT_EQ(ctx.activeZoneNumber, 0);

    // A login with host names says nothing, and still fails.
    lines.clear();
    ctx.hostNamesGiven = true;
    EXPECT_EQ(proc->prepareLogin(), 0);
    EXPECT_TRUE(lines.isEmpty());
}

struct AuthenticateCase {
    const char* name;
    int kind;
    bool gui;
    const char* option;
    std::int32_t userId;
    bool corruptKeyValues;
    std::uint32_t serverAddress;
    bool ok;
    int type;          // the authentication type afterwards
    const char* text;  // the failure line, or null
};

class Authenticate : public AuthProcSteps, public ::testing::WithParamInterface<AuthenticateCase> {};

TEST_P(Authenticate, ChoosesTheObjectOrSaysWhy) {
    const auto& c = GetParam();
    KeyedLogin login(c.kind, key, 1);
    login.corruptKeyValues = c.corruptKeyValues;
    ctx.login = &login;
    ctx.loginKind = c.kind;
    ctx.guiMode = c.gui;
    ctx.activeZoneNumber = 1;
    ctx.activeZone.userId = c.userId;
    std::memcpy(ctx.currentServerEntry.bytes.data() + settings::ServerEntry::kAddressOffset, &c.serverAddress, 4);
    options["AuthType"] = c.option;
    auto proc = make();
    EXPECT_EQ(proc->authenticate(0x1234), c.ok);
    EXPECT_EQ(proc->authType(), c.type);
    EXPECT_EQ(proc->authObject() != nullptr, c.ok || !c.text || std::string(c.text).find("protocol") != std::string::npos);
    if (c.text) {
        EXPECT_TRUE(lines.contains(c.text)) << lines.join("\n").toStdString();
        EXPECT_EQ(icons, std::vector<int>{1});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Authenticate,
    ::testing::Values(
        AuthenticateCase{"UsfPreshared", token::kKindUSF, true, "0", 150, false, 0x0100000A, true, 0, nullptr},
        AuthenticateCase{"UsfOtp", token::kKindUSF, true, "4", 150, false, 0x0100000A, true, 4, nullptr},
        AuthenticateCase{"ConsoleUsfTakesTheFileKey", token::kKindUSF, false, "0", 150, false, 0x0100000A, true, 0,
                         nullptr},
        AuthenticateCase{"ConsoleIgnoresCertificateType", token::kKindUSF, false, "1", 150, false, 0x0100000A, true,
                         1, nullptr},
        AuthenticateCase{"Tovi2AlwaysPreshared", token::kKindTovi2, true, "4", 150, false, 0x0100000A, true, 0, nullptr},
        AuthenticateCase{"UserBelow100", token::kKindUSF, true, "1", 99, false, 0x0100000A, true, 0, nullptr},
        AuthenticateCase{"CorruptFile", token::kKindUSF, true, "0", 150, true, 0x0100000A, false, 0,
                         "Authentication Error: User Security File is corrupted."},
        AuthenticateCase{"CorruptFileOtp", token::kKindUSF, true, "4", 150, true, 0x0100000A, false, 4,
                         "Authentication Error: User Security File is corrupted."},
        AuthenticateCase{"CertificateNotHere", token::kKindUSF, true, "1", 150, false, 0x0100000A, false, 1,
                         "Authentication type PKI is not available for this login."},
        AuthenticateCase{"NoServerAddress", token::kKindTovi2, true, "0", 150, false, 0, false, 0,
                         "Authentication protocol failed.[6:SRV_IP_IS_ZERO]"}),
    [](const auto& p) { return std::string(p.param.name); });

Bytes userManagement(std::uint8_t flags, std::uint32_t dns1, std::uint32_t dns2) {
    Bytes p(13, 0);
    p[0] = flags;
    std::memcpy(p.data() + 5, &dns1, 4);
    std::memcpy(p.data() + 9, &dns2, 4);
    p.push_back(0);
    return p;
}

TEST_F(AuthProcSteps, UserManagementModeAccessRulesAndDns) {
    struct Case {
        const char* what;
        std::uint8_t flags;
        int typeBefore;
        int typeAfter;
        bool accessRules;
        std::uint32_t dns1, dns2;
    };
    const Case cases[] = {
        {"mode 2 keeps the type", 0x08, 4, 4, false, 0, 0},
        {"mode 0 sets 0", 0x00, 4, 0, false, 0, 0},
        {"mode 1 sets 1", 0x04, 0, 1, false, 0, 0},
        {"mode 4 sets 4", 0x10, 0, 4, false, 0, 0},
        {"bit 5 allows the access rules", 0x28, 0, 0, true, 0, 0},
        {"DNS servers go to the configurator", 0x08, 0, 0, false, 0x0101A8C0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto proc = make();
        configurator.dns = {0, 0};
        // The type before comes from a user-management message of its own.
        const std::uint8_t setMode = static_cast<std::uint8_t>(c.typeBefore << 2);
        Bytes first = userManagement(setMode, 0, 0);
        ASSERT_TRUE(proc->handleUserManagement(first.data(), first.size()));
        ASSERT_EQ(proc->authType(), c.typeBefore);
        Bytes p = userManagement(c.flags, c.dns1, c.dns2);
        EXPECT_TRUE(proc->handleUserManagement(p.data(), p.size()));
        EXPECT_EQ(proc->authType(), c.typeAfter);
        EXPECT_EQ(ctx.accessRulesAllowed, c.accessRules);
        EXPECT_EQ(configurator.dns, (std::pair<std::uint32_t, std::uint32_t>{c.dns1, c.dns2}));
    }
    auto proc = make();
    Bytes shortOne(12, 0);
    EXPECT_FALSE(proc->handleUserManagement(shortOne.data(), shortOne.size()));
}

// The block's map written out index by index, apart from the code's three copies.
TEST(UpdaterBlock, ByteMap) {
    Bytes payload(kClientUpdateSize);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 7);
    std::array<std::uint8_t, kUpdaterBlockSize + 4> block{};
    block.fill(0xEE);
    writeUpdaterBlock(std::span<std::uint8_t>(block.data(), kUpdaterBlockSize), payload);
    for (std::size_t j = 0; j < block.size(); ++j) {
        std::uint8_t want;
        if (j == 0) want = 1;
        else if (j <= 400) want = payload[j - 1];
        else if (j <= 440) want = payload[512 + (j - 401)];
        else if (j <= 500) want = payload[440 + (j - 441)];
        else want = 0xEE;  // nothing beyond the 501 bytes
        ASSERT_EQ(block[j], want) << "byte " << j;
    }
    // A payload or block too small is left alone.
    block.fill(0);
    writeUpdaterBlock(std::span<std::uint8_t>(block.data(), kUpdaterBlockSize), std::span(payload).first(551));
    EXPECT_EQ(block[0], 0);
}

TEST_F(AuthProcSteps, UpdateWithoutTheUpdaterBlockIsLoggedToTheFileOnly) {
    mailbox.updaterAvailable = false;
    auto proc = make();
    Bytes payload(kClientUpdateSize, 1);
    proc->handleUpdateMessage(payload.data());
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(mailbox.updater[0], 0);
}

TEST_F(AuthProcSteps, ReconnectType) {
    auto proc = make();
    for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{{"", false}, {"0", false}, {"1", true}, {"2", true}}) {
        options["ReconnectType"] = value;
        ctx.guiMode = true;
        EXPECT_EQ(proc->readReconnectType(), expected) << value;
        ctx.guiMode = false;
        EXPECT_TRUE(proc->readReconnectType()) << value;
    }
}

TEST(AuthProcSettings, TokenPassphraseComesFromTheClientSection) {
    EXPECT_EQ(tokenPassphraseSetting(common::Settings::parse("[client]\ntoken_passphrase = w9!k\n")), "w9!k");
    EXPECT_EQ(tokenPassphraseSetting(common::Settings::parse("[client]\n")), "");
    EXPECT_EQ(tokenPassphraseSetting(common::Settings()), "");
    // The shipped file names the key and leaves it to the site.
    const auto shipped = common::Settings::load(CORVAN_SHIPPED_CONF);
    EXPECT_TRUE(shipped.has("client", "token_passphrase"));
    EXPECT_EQ(tokenPassphraseSetting(shipped), "");
}

TEST(AuthProcSettings, ServerPortOverride) {
    struct Case {
        const char* value;  // null: unset
        int port;
    };
    for (const Case& c : {Case{nullptr, 792}, Case{"4711", 4711}, Case{"", 792}, Case{"70000", 792},
                          Case{"12ab", 792}, Case{"0", 792}}) {
        if (c.value) setenv("CORVAN_SERVER_PORT", c.value, 1);
        else unsetenv("CORVAN_SERVER_PORT");
        EXPECT_EQ(serverTcpPort(), c.port) << (c.value ? c.value : "unset");
    }
    unsetenv("CORVAN_SERVER_PORT");
}

// The login's mailbox on the process's shared sections: the published port,
// the engine-ready exchange and the updater block, with the service's side
// played on the sections directly.
TEST_F(AuthProcSteps, ProcessMailboxOnTheSharedSections) {
    namespace mb = common::mailbox;
    ::corvan::testing::PrivateInstance instance("corvan-apml");
    setServicePollInterval(std::chrono::milliseconds(1));
    ProcessMailbox link;
    // The service's sections.
    std::error_code ec;
    std::string note;
    auto port = platform::SharedSection::create(mb::kPortSection, mb::kPortSectionSize, ec, note);
    auto request = platform::SharedSection::create(mb::kRequestSection, sizeof(IpcBlock), ec, note);
    auto reply = platform::SharedSection::create(mb::kReplySection, sizeof(IpcBlock), ec, note);
    auto updater = platform::SharedSection::create(kUpdaterSection, kUpdaterBlockSize, ec, note);
    ASSERT_TRUE(port && request && reply && updater) << note;
    port->store(0, 4500);
    EXPECT_EQ(link.publishedEnginePort(), 4500);

    const std::uint8_t data[2] = {0x94, 0x11};
    EXPECT_TRUE(link.sendToService(kIpcSetUdpPort, data, 3));
    EXPECT_EQ(request->load(mb::kCommandOffset), kIpcSetUdpPort);
    EXPECT_EQ(request->load(mb::kLengthOffset), 2u);
    request->store(mb::kFullOffset, 0);  // the service took it

    std::uint32_t command = 0;
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(link.receiveFromService(command, payload, 3));
    reply->store(mb::kLengthOffset, 0);
    reply->store(mb::kCommandOffset, kIpcEngineReadyReply);
    reply->store(mb::kFullOffset, 1);
    EXPECT_TRUE(link.receiveFromService(command, payload, 3));
    EXPECT_EQ(command, kIpcEngineReadyReply);

    ctx.guiMode = true;
    AuthProc proc(AuthProcParts{ctx, link, configurator, machine, cpuid, clock, {}, platform::SecretString(),
                                kReceiveTimeoutMs});
    Bytes update(kClientUpdateSize, 0x42);
    proc.handleUpdateMessage(update.data());
    ASSERT_EQ(link.updaterBlock().size(), kUpdaterBlockSize);
    EXPECT_EQ(UpdaterBlock().view()[0], 1);
    EXPECT_EQ(UpdaterBlock().view()[500], 0x42);

    setServicePollInterval(std::chrono::milliseconds(100));
    for (const char* n : {mb::kRequestSection, mb::kReplySection, mb::kPortSection, kUpdaterSection})
        platform::SharedSection::unlink(n, ec);
}

}  // namespace
}  // namespace corvan::client
