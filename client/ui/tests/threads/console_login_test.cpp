// The console front end's login on simulated tokens (the token simulator
// on threads of this process) and on a User Security File: which login
// object it picks, the PIN and saved-PIN roads, the zone it hands to the
// session, and the refusals, each a logger line with no session started.
#include <gtest/gtest.h>

#include <QColor>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/core/log/ser_logger.h"
#include "client/core/tests/zone_test_support.h"
#include "client/ui/console/gclient_console_base.h"
#include "common/common_tools.h"
#include "crypto/crlib.h"
#include "platform/registry.h"
#include "sim/tovi3_card.h"
#include "testsupport/hex.h"
#include "token/memory_map.h"
#include "token/tests/sim_fixture.h"
#include "token/tests/tovi2_fixture.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/usf/login_type_usf.h"
#include "token/usf/usf_builder.h"

namespace corvan::client {
namespace {

using namespace settings::testing_support;

// Keeps the records the logger gets.
class CaptureSink final : public log::LogImpl {
public:
    void write(const log::LogRecord& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    void configure(const log::LoggerConfig&) override {}
    void setRawNewline(bool) override {}
    void open(const std::string&) override {}
    void close() override {}
    std::vector<log::LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    std::mutex mutex_;
    std::vector<log::LogRecord> records_;
};

// Records what the front end asks of the session.
struct FakeSession final : ConsoleSession {
    struct Start {
        token::LoginType* login;
        std::string pin;
        int zone;
    };
    void checkSystem() override { ++checks; }
    void registerTokenCallbacks(token::LoginType& login) override { callbacksFor.push_back(login.GetType()); }
    void runThreadWithParam(token::LoginType* login, std::string_view pin, const QStringList&, int zone) override {
        starts.push_back({login, std::string(pin), zone});
    }
    void cancelLogin(int status) override { cancels.push_back(status); }

    int checks = 0;
    std::vector<int> callbacksFor;
    std::vector<Start> starts;
    std::vector<int> cancels;
};

const SavedPinKey kSavedKey = [] {
    SavedPinKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
}();

class ConsoleLogin : public token::testing::Tovi2Tokens {
protected:
    void SetUp() override {
        Tovi2Tokens::SetUp();
        crypto::CryptoHandle* probe = nullptr;
        if (crypto::crlib_create_handle(&probe, "vesk2fast") == crypto::CRLIB_NOT_INITIALISED) crypto::crlib_init();
        crypto::crlib_remove_handle(probe);
        registry_ = std::make_shared<platform::MemoryRegistry>();
        platform::installProcessRegistry(registry_);
        auto sink = std::make_unique<CaptureSink>();
        sink_ = sink.get();
        log::installLogger(std::move(sink));
        log::setConsoleEcho(false);
    }
    void TearDown() override {
        log::installLogger(nullptr);
        log::setConsoleEcho(true);
        platform::installProcessRegistry(nullptr);
        token::Tovi3SetSettings(token::Tovi3Settings{});
        Tovi2Tokens::TearDown();
    }

    // A Tovi2 token whose user PIN is `pin`, with the network settings of
    // `zones` and two servers of zone 3.
    std::string attachToken(const std::string& pin, const Bytes& zones, std::uint8_t tail = 1) {
        sim::Tovi2Identity id;
        id.serial = {'T', '2', 0, 0, 0x42, tail};
        id.handshake = handshake();
        for (int i = 0; i < 4; ++i) id.sk[static_cast<std::size_t>(i)] = sk(i);
        id.userPin = pin;
        id.masterPin = token::testing::kMasterPin;
        sim::DeviceSpec spec;
        spec.model = "tovi2";
        spec.vendorId = token::kTovi2VendorId;
        spec.productId = token::kTovi2ProductId;
        spec.releaseNumber = 0x0101;
        spec.inputLength = 9;
        spec.outputLength = 9;
        spec.serial = id.encode();
        auto path = control().attach(spec);
        EXPECT_TRUE(path);
        attached_.push_back(path.value_or(""));
        writeSettings(pin, zones, false, tail);
        return path.value_or("");
    }

    // Writes the zone and server tables into the token whose serial ends in `tail`.
    void writeSettings(const std::string& pin, const Bytes& zones, bool savePin = false, std::uint8_t tail = 1) {
        token::LoginTypeTovi2 t;
        const int count = t.GetModuleCount();
        int slot = -1;
        for (int i = 0; i < count && slot < 0; ++i) {
            std::uint8_t serial[6] = {};
            if (t.OpenDevice(i) == 0 && t.GetModuleSerial(serial) == 0 && serial[5] == tail) slot = i;
            t.CloseDevice();
        }
        ASSERT_GE(slot, 0);
        ASSERT_EQ(t.OpenDevice(slot), 0);
        ASSERT_EQ(t.VerifyUserPIN(u8(pin), static_cast<int>(pin.size())), 0);
        ASSERT_EQ(t.VerifyMasterPIN(u8(token::testing::kMasterPin), 16), 0);
        ASSERT_EQ(t.WriteFreeMemory(token::kMemZoneTable, 224, zones.data()), 0);
        const Bytes servers = serverTable({server('3', "192.0.2.10", 4500), server(3, "192.0.2.11")});
        ASSERT_EQ(t.WriteMemory(token::kMemServerTable, 320, servers.data()), 0);
        if (savePin) {
            ASSERT_EQ(t.SavePIN(u8(pin), static_cast<int>(pin.size()), kSavedKey.data()), 0);
        }
        t.CloseDevice();
    }

    static const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& r : sink_->records())
            if (r.mask == log::kError) out.push_back(r.message);
        return out;
    }

    std::unique_ptr<GClientConsoleBase> makeConsole(std::optional<SavedPinKey> key = kSavedKey) {
        auto console = std::make_unique<GClientConsoleBase>(
            [this](GClientInterface&) {
                auto s = std::make_unique<FakeSession>();
                session_ = s.get();
                return s;
            },
            key);
        return console;
    }

    void useUsf(const std::string& file) {
        registry_->setDword(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "ModuleLess", 1);
        registry_->setString(platform::RegistryRoot::CurrentUser, common::kClientOptionsKey, "FilePath", file);
    }

    std::shared_ptr<platform::MemoryRegistry> registry_;
    CaptureSink* sink_ = nullptr;
    FakeSession* session_ = nullptr;
};

const Bytes kActiveZone3 = zoneTable({zone(1, "Lab", 7, 0), zone(3, "Office", 4242, 0x01)});
const Bytes kNoActiveZone = zoneTable({zone(1, "Lab", 7, 0), zone(3, "Office", 4242, 0)});

TEST_F(ConsoleLogin, PinTableOnATovi2Token) {
    attachToken(token::testing::kUserPin, kActiveZone3);
    struct Case {
        const char* name;
        std::string pin;
        bool started;
        std::string error;
    };
    const Case cases[] = {
        {"right PIN", token::testing::kUserPin, true, ""},
        {"empty PIN", "", false, kMsgEnterPin},
        {"wrong PIN", "135790", false, kMsgWrongPin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::installLogger(std::make_unique<CaptureSink>());
        sink_ = static_cast<CaptureSink*>(log::installedLogger());
        auto console = makeConsole();
        EXPECT_EQ(session_->checks, 1);
        ASSERT_NE(console->loginType.load(), nullptr);
        EXPECT_EQ(console->loginType.load()->GetType(), token::kKindTovi2);
        EXPECT_EQ(session_->callbacksFor, std::vector<int>{token::kKindTovi2});
        EXPECT_EQ(console->loginWithPIN(c.pin), c.started);
        ASSERT_EQ(session_->starts.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(session_->starts[0].login, console->loginType.load());
            EXPECT_EQ(session_->starts[0].pin, c.pin);
            EXPECT_EQ(session_->starts[0].zone, 3);
            EXPECT_EQ(console->activeZone().userId, 4242);
            EXPECT_EQ(addressesOf(console->activeZone(), console->activeServers()),
                      (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
            EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
        } else {
            EXPECT_EQ(errors(), std::vector<std::string>{c.error});
        }
    }
}

TEST_F(ConsoleLogin, SavedPinTable) {
    attachToken(token::testing::kUserPin, kActiveZone3);
    writeSettings(token::testing::kUserPin, kActiveZone3, /*savePin=*/true);
    SavedPinKey wrongKey = kSavedKey;
    wrongKey[0] ^= 1;
    struct Case {
        const char* name;
        std::optional<SavedPinKey> key;
        std::string pin;
        bool started;
        std::string error;
    };
    const Case cases[] = {
        {"empty PIN uses the saved PIN", kSavedKey, "", true, ""},
        {"a given PIN is not used", kSavedKey, "000000", true, ""},
        {"wrong installation key", wrongKey, "", false, kMsgWrongSavedPin},
        {"no installation key", std::nullopt, "", false, kMsgNoSavedPinKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log::installLogger(std::make_unique<CaptureSink>());
        sink_ = static_cast<CaptureSink*>(log::installedLogger());
        auto console = makeConsole(c.key);
        EXPECT_EQ(console->loginWithPIN(c.pin), c.started);
        EXPECT_EQ(session_->starts.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
        } else {
            EXPECT_EQ(errors(), std::vector<std::string>{c.error});
        }
    }
}

TEST_F(ConsoleLogin, NoActiveZoneStartsNoSession) {
    attachToken(token::testing::kUserPin, kNoActiveZone);
    auto console = makeConsole();
    EXPECT_FALSE(console->loginWithPIN(token::testing::kUserPin));
    EXPECT_TRUE(session_->starts.empty());
    EXPECT_EQ(errors(), std::vector<std::string>{kMsgNoActiveServer});
}

TEST_F(ConsoleLogin, OnlyTheFirstModuleThatOpensIsTried) {
    // Two tokens with different PINs: whichever opens first decides, so
    // exactly one of the two PINs logs in.
    attachToken("111111", kActiveZone3, 1);
    attachToken("222222", kActiveZone3, 2);
    int logins = 0;
    for (const char* pin : {"111111", "222222"}) {
        auto console = makeConsole();
        logins += console->loginWithPIN(pin) ? 1 : 0;
    }
    EXPECT_EQ(logins, 1);
}

TEST_F(ConsoleLogin, Tovi3WhenNoTovi2AndModuleNotFoundWithoutAny) {
    {
        auto console = makeConsole();
        ASSERT_NE(console->loginType.load(), nullptr);
        EXPECT_EQ(console->loginType.load()->GetType(), token::kKindTovi3);
        EXPECT_TRUE(session_->callbacksFor.empty());
        EXPECT_FALSE(console->loginWithPIN("1234"));
        EXPECT_EQ(errors(), std::vector<std::string>{kMsgModuleNotFound});
    }
    sim::Tovi3CardProfile profile;
    ASSERT_TRUE(token::testing::attachTovi3Card(control(), profile));
    {
        token::LoginTypeTovi3 t;
        ASSERT_EQ(t.OpenDevice(0), 0);
        ASSERT_EQ(t.VerifyUserPIN(u8(profile.userPin), static_cast<int>(profile.userPin.size())), 0);
        ASSERT_EQ(t.WriteFreeMemory(token::kMemZoneTable, 224, kActiveZone3.data()), 0);
        const Bytes servers = serverTable({server(3, "192.0.2.30")});
        ASSERT_EQ(t.WriteMemory(token::kMemServerTable, 320, servers.data()), 0);
        t.CloseDevice();
    }
    auto console = makeConsole();
    EXPECT_EQ(console->loginType.load()->GetType(), token::kKindTovi3);
    EXPECT_EQ(session_->callbacksFor, std::vector<int>{token::kKindTovi3});
    ASSERT_TRUE(console->loginWithPIN(profile.userPin));
    ASSERT_EQ(session_->starts.size(), 1u);
    EXPECT_EQ(session_->starts[0].zone, 3);
    EXPECT_EQ(addressesOf(console->activeZone(), console->activeServers()), std::vector<std::string>{"192.0.2.30"});
}

TEST_F(ConsoleLogin, UserSecurityFileRoad) {
    // A token is attached too: the ModuleLess option takes the file instead.
    attachToken(token::testing::kUserPin, kActiveZone3);
    const std::string file = (dir_ / "user.usf").string();
    token::UsfContents contents;
    const Bytes zoneRecord = zone(1, "Home", 55, 0x01);
    std::copy(zoneRecord.begin(), zoneRecord.end(), contents.zoneRecord.begin());
    const Bytes servers = serverTable({server('1', "127.0.0.1", 4600)});
    std::copy(servers.begin(), servers.end(), contents.serverTable.begin());
    contents.moduleName = "HOME";
    std::string error;
    ASSERT_TRUE(token::buildUsf(file, "97531", contents, error)) << error;

    struct Case {
        const char* name;
        std::string file;
        std::string pin;
        bool started;
        std::string error;
    };
    const Case cases[] = {
        {"file and PIN", file, "97531", true, ""},
        {"empty PIN", file, "", false, kMsgEnterPin},
        {"missing file", (dir_ / "none.usf").string(), "97531", false, "Opening User Security File failed [2]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useUsf(c.file);
        log::installLogger(std::make_unique<CaptureSink>());
        sink_ = static_cast<CaptureSink*>(log::installedLogger());
        auto console = makeConsole();
        EXPECT_TRUE(console->usfMode());
        EXPECT_EQ(console->loginType.load()->GetType(), token::kKindUSF);
        EXPECT_EQ(console->loginWithPIN(c.pin), c.started);
        ASSERT_EQ(session_->starts.size(), c.started ? 1u : 0u);
        if (c.started) {
            EXPECT_EQ(session_->starts[0].zone, 1);
            EXPECT_EQ(console->activeZone().nameText(), "Home");
            EXPECT_EQ(addressesOf(console->activeZone(), console->activeServers()),
                      std::vector<std::string>{"127.0.0.1"});
            EXPECT_EQ(console->activeServers()[0].port(), 4600);
        } else {
            EXPECT_EQ(errors(), std::vector<std::string>{c.error});
        }
    }
}

TEST_F(ConsoleLogin, LogoutAndEndRequests) {
    attachToken(token::testing::kUserPin, kActiveZone3);
    auto console = makeConsole();
    console->slotLogOut();
    EXPECT_EQ(session_->cancels, std::vector<int>{2});
    EXPECT_FALSE(console->waitForEnd(0));
    // The core asks to end without logging out, then with.
    session_->forcedlyExit(false);
    EXPECT_EQ(session_->cancels, std::vector<int>{2});
    EXPECT_TRUE(console->waitForEnd(0));
    session_->forcedlyExit(true);
    EXPECT_EQ(session_->cancels, (std::vector<int>{2, 2}));
    // The logout mark in the user's registry.
    session_->setLogoutOnRegistry();
    EXPECT_EQ(registry_->string(platform::RegistryRoot::CurrentUser, "Software\\Telmoris Co.\\Corvan\\ManagerConnectionStatus",
                                "status"),
              std::optional<std::string>("Logout"));
    // Colours choose the category; the console shows every line.
    log::installLogger(std::make_unique<CaptureSink>());
    sink_ = static_cast<CaptureSink*>(log::installedLogger());
    console->printLog("a", QColor("RED"), false);
    console->printLog("b", QColor("yellow"));
    console->showMessageLog("c", QColor("GREEN"));
    console->printLog("d");
    std::vector<std::uint16_t> masks;
    for (const auto& r : sink_->records()) {
        masks.push_back(r.mask);
        EXPECT_EQ(r.module, "GClient");
    }
    EXPECT_EQ(masks, (std::vector<std::uint16_t>{log::kError, log::kWarng, log::kInfor, log::kInfor}));
}

}  // namespace
}  // namespace corvan::client
