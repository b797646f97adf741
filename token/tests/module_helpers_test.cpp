#include "token/module_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/engine_config.h"
#include "crypto/grandom.h"
#include "token/usf/login_type_usf.h"
#include "token/memory_map.h"
#include "token/tests/usf_test_support.h"

namespace corvan::token::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kFree = kTovi2FreeSpace;
constexpr int kProtected = kTovi2ProtectedSpace;

// ---- Server table records ----

Bytes serverEntry(std::uint8_t zone, const char* address, std::uint16_t port = 0) {
    Bytes e(kServerEntrySize, 0);
    e[0] = zone;
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    std::memcpy(e.data() + 4, &a.s_addr, 4);
    e[8] = static_cast<std::uint8_t>(port);
    e[9] = static_cast<std::uint8_t>(port >> 8);
    return e;
}

// What storeServerTable makes of one list record.
Bytes newEntry(std::uint8_t zone, const char* address, std::uint16_t port) {
    Bytes e = serverEntry(zone, address, port);
    e[10] = 792 & 0xFF;
    e[11] = 792 >> 8;
    e[12] = 1433 & 0xFF;
    e[13] = 1433 >> 8;
    return e;
}

struct ListRecord {
    const char* address;
    std::uint16_t port;
};

Bytes serverList(const std::vector<ListRecord>& records) {
    Bytes list(records.size() * kServerListRecordSize, 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        in_addr a{};
        inet_pton(AF_INET, records[i].address, &a);
        std::memcpy(list.data() + i * kServerListRecordSize, &a.s_addr, 4);
        list[i * kServerListRecordSize + 4] = static_cast<std::uint8_t>(records[i].port);
        list[i * kServerListRecordSize + 5] = static_cast<std::uint8_t>(records[i].port >> 8);
    }
    return list;
}

Bytes table(const std::vector<Bytes>& entries) {
    Bytes t(kServerTableSize, 0);
    for (std::size_t i = 0; i < entries.size(); ++i)
        std::copy(entries[i].begin(), entries[i].end(), t.begin() + 20 * i);
    return t;
}

class ModuleHelpersTest : public UsfTest {
protected:
    void SetUp() override {
        UsfTest::SetUp();
        resetModuleState();
    }
    void TearDown() override {
        resetModuleState();
        setUsfRandomSource(nullptr);
        setSourceUSF(nullptr);
        UsfTest::TearDown();
    }
};

// ---- Current module ----

TEST_F(ModuleHelpersTest, InitModuleOnAToken) {
    FakeToken token;
    common::EngineConfig config;
    config.setPort(4500);
    token.put(kFree, kMemEngineConfig, Bytes(config.data(), config.data() + 192));
    ASSERT_TRUE(initModule(&token));
    EXPECT_EQ(currentModule(), &token);
    EXPECT_EQ(moduleKind(), kKindTovi2);
    EXPECT_EQ(modulePort(), 4500u);
    EXPECT_EQ(moduleSerial(), (std::array<std::uint8_t, 8>{'T', '2', 1, 2, 3, 4, 0, 0}));

    // A port of 0 keeps the one known before; null keeps kind and port.
    FakeToken other(kKindTovi3);
    ASSERT_TRUE(initModule(&other));
    EXPECT_EQ(moduleKind(), kKindTovi3);
    EXPECT_EQ(modulePort(), 4500u);
    ASSERT_TRUE(initModule(nullptr));
    EXPECT_EQ(currentModule(), nullptr);
    EXPECT_EQ(moduleKind(), kKindTovi3);
    EXPECT_EQ(modulePort(), 4500u);
    EXPECT_EQ(moduleSerial(), (std::array<std::uint8_t, 8>{}));

    resetModuleState();
    EXPECT_EQ(moduleKind(), 2);
    EXPECT_EQ(modulePort(), 999u);
}

TEST_F(ModuleHelpersTest, InitModuleOpensAClosedFile) {
    UsfContent c;
    common::EngineConfig config;
    config.setPort(7001);
    c.settings.assign(config.data(), config.data() + 192);
    const auto file = path("m.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    usf.CloseDevice();
    ASSERT_FALSE(usf.isOpen());
    ASSERT_TRUE(initModule(&usf));
    EXPECT_TRUE(usf.isOpen());
    EXPECT_EQ(moduleKind(), kKindUSF);
    EXPECT_EQ(modulePort(), 7001u);
    EXPECT_EQ(moduleSerial()[0], 'M');
    EXPECT_TRUE(isSameModule());

    // A damaged file is closed again and refused.
    usf.CloseDevice();
    Bytes bytes = readFile(file);
    bytes[5] ^= 1;
    writeFile(file, bytes);
    EXPECT_FALSE(initModule(&usf));
    EXPECT_FALSE(usf.isOpen());
    // Even a replaced file counts as the same module.
    EXPECT_TRUE(isSameModule());
}

TEST_F(ModuleHelpersTest, OperationsWithoutAModule) {
    const std::uint8_t list[72] = {10, 0, 0, 1};
    EXPECT_FALSE(isPinChangeForced());
    EXPECT_FALSE(setPinChangeForced());
    EXPECT_FALSE(storeManagementFlag(1));
    EXPECT_FALSE(storePinPolicy(5));
    EXPECT_FALSE(setZoneRandomOrder("RND", 1));
    EXPECT_FALSE(storeServerTable(list, sizeof list, 1));
    EXPECT_FALSE(isSameModule());
}

TEST_F(ModuleHelpersTest, FlagsAndPolicyOnAToken) {
    FakeToken token;
    ASSERT_TRUE(initModule(&token));
    EXPECT_FALSE(isPinChangeForced());
    EXPECT_TRUE(setPinChangeForced());
    EXPECT_EQ(token.at(kProtected, kMemForcePinChange, 1), Bytes{1});
    EXPECT_TRUE(isPinChangeForced());
    token.put(kProtected, kMemForcePinChange, {2});
    EXPECT_FALSE(isPinChangeForced());  // only 1 counts
    token.failReadsOf = kMemForcePinChange;
    EXPECT_FALSE(isPinChangeForced());

    EXPECT_TRUE(storeManagementFlag(0x101));
    EXPECT_EQ(token.at(kProtected, kMemSettingsLock, 1), Bytes{1});
    EXPECT_TRUE(storePinPolicy(0x04030201));
    EXPECT_EQ(token.at(kFree, kMemPinPolicy, 4), (Bytes{1, 2, 3, 4}));

    token.presence = 0;
    EXPECT_TRUE(isSameModule());
    token.serial[5] ^= 1;
    EXPECT_FALSE(isSameModule());
    token.serial[5] ^= 1;
    token.presence = 1;
    EXPECT_FALSE(isSameModule());
}

TEST_F(ModuleHelpersTest, FlagsAndPolicyOnAFile) {
    UsfContent c;
    c.forcedFlag = 0;
    const auto file = path("f.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    ASSERT_TRUE(initModule(&usf));
    EXPECT_FALSE(isPinChangeForced());
    const Bytes before = readFile(file);
    EXPECT_TRUE(storeManagementFlag(1));  // nothing stored on a file
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(setPinChangeForced());
    EXPECT_TRUE(isPinChangeForced());
    EXPECT_TRUE(storePinPolicy(0x0A0B0C0D));
    Bytes policy(3);
    EXPECT_EQ(usf.GetPINPolicy(policy.data()), 0);
    EXPECT_EQ(policy, (Bytes{0x0D, 0x0C, 0x0B}));
    // Every change was sealed: the file still opens.
    usf.CloseDevice();
    EXPECT_EQ(usf.OpenDevice(0), 0);
}

// ---- Zone order ----

TEST_F(ModuleHelpersTest, ZoneRandomOrderOnAToken) {
    FakeToken token;
    ASSERT_TRUE(initModule(&token));
    // Zones 1, 2 in use, zone 1 again in use, zone 1 not in use (user ID 0).
    auto zone = [](std::uint8_t number, std::uint32_t user, std::uint8_t flags) {
        Bytes z(32, 0);
        z[0] = number;
        std::memcpy(z.data() + 27, &user, 4);
        z[31] = flags;
        return z;
    };
    const struct {
        const char* order;
        int zone;
        std::uint8_t flags[4];
    } cases[] = {
        {"RND", 1, {0x81, 0x00, 0x80, 0x00}},
        {"rnd", 1, {0x01, 0x00, 0x00, 0x00}},
        {"RND", 2, {0x01, 0x80, 0x00, 0x00}},
        {"", 3, {0x01, 0x00, 0x00, 0x00}},
    };
    for (const auto& k : cases) {
        Bytes zones;
        for (const auto& z : {zone(1, 77, 0x01), zone(2, 78, 0x00), zone(1, 79, 0x00), zone(1, 0, 0x00)}) {
            zones.insert(zones.end(), z.begin(), z.end());
        }
        zones.resize(224, 0);
        token.put(kFree, kMemZoneTable, zones);
        ASSERT_TRUE(setZoneRandomOrder(k.order, k.zone)) << k.order << k.zone;
        const Bytes after = token.at(kFree, kMemZoneTable, 224);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(after[32 * i + 31], k.flags[i]) << k.order << " zone " << k.zone << " entry " << i;
    }
}

// On a file the flag goes to its one zone record, which is what the session
// reads; the EngineConfig area is left alone.
TEST_F(ModuleHelpersTest, ZoneRandomOrderOnAFileReachesTheZoneRecord) {
    UsfContent c;
    c.zone.assign(32, 0);
    c.zone[0] = 1;
    c.zone[27] = 9;
    const auto file = path("z.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    ASSERT_TRUE(initModule(&usf));
    ASSERT_TRUE(setZoneRandomOrder("RND", 1));
    Bytes zone(32), settings(192);
    EXPECT_EQ(usf.ReadMemory(kMemServerTable, 32, zone.data()), 0);
    EXPECT_EQ(zone[31], 0x80);
    EXPECT_EQ(usf.ReadFreeMemory(kMemEngineConfig, 192, settings.data()), 0);
    EXPECT_EQ(settings, c.settings);
    usf.CloseDevice();
    EXPECT_EQ(usf.OpenDevice(0), 0);
}

// ---- Server table ----

struct MergeCase {
    const char* what;
    std::vector<Bytes> stored;
    std::vector<ListRecord> list;
    int zone;
    bool result;
    std::vector<Bytes> expected;  // the written table; empty with result false
};

TEST_F(ModuleHelpersTest, ServerTableMergeOnAToken) {
    std::vector<Bytes> twelve;
    for (int i = 0; i < 12; ++i)
        twelve.push_back(serverEntry(2, ("10.2.0." + std::to_string(i + 1)).c_str()));
    std::vector<ListRecord> eight;
    std::vector<std::string> eightAddresses;
    for (int i = 0; i < 8; ++i) eightAddresses.push_back("10.1.0." + std::to_string(i + 1));
    for (const auto& a : eightAddresses) eight.push_back({a.c_str(), 1000});
    std::vector<Bytes> twelvePlusFour = twelve;
    for (int i = 0; i < 4; ++i) twelvePlusFour.push_back(newEntry(1, eightAddresses[i].c_str(), 1000));

    const std::vector<MergeCase> cases = {
        {"other zones first, then the new servers",
         {serverEntry(1, "10.0.0.1"), serverEntry(2, "10.0.0.2"), serverEntry(1, "10.0.0.3"),
          serverEntry(2, "10.0.0.4")},
         {{"192.168.1.1", 4500}, {"192.168.1.2", 4501}},
         1,
         true,
         {serverEntry(2, "10.0.0.2"), serverEntry(2, "10.0.0.4"), newEntry(1, "192.168.1.1", 4500),
          newEntry(1, "192.168.1.2", 4501)}},
        {"the zone's digit counts as the zone",
         {serverEntry('1', "10.0.0.1"), serverEntry('2', "10.0.0.2")},
         {{"192.168.1.1", 4500}},
         1,
         true,
         {serverEntry('2', "10.0.0.2"), newEntry(1, "192.168.1.1", 4500)}},
        {"a gap in the stored table hides nothing",
         {serverEntry(2, "10.0.0.2"), serverEntry(0, "0.0.0.0"), serverEntry(3, "10.0.0.3")},
         {{"192.168.1.1", 4500}},
         1,
         true,
         {serverEntry(2, "10.0.0.2"), serverEntry(3, "10.0.0.3"), newEntry(1, "192.168.1.1", 4500)}},
        {"a gap in the list hides nothing",
         {},
         {{"192.168.1.1", 1}, {"0.0.0.0", 2}, {"255.255.255.255", 3}, {"192.168.1.4", 4}},
         5,
         true,
         {newEntry(5, "192.168.1.1", 1), newEntry(5, "192.168.1.4", 4)}},
        {"16 entries at most", twelve, eight, 1, true, twelvePlusFour},
        {"the first record must be valid",
         {serverEntry(2, "10.0.0.2")},
         {{"0.0.0.0", 1}, {"192.168.1.2", 2}},
         1,
         false,
         {}},
        {"the broadcast address is no server",
         {serverEntry(2, "10.0.0.2")},
         {{"255.255.255.255", 1}},
         1,
         false,
         {}},
    };
    for (const auto& k : cases) {
        FakeToken token;
        ASSERT_TRUE(initModule(&token));
        const Bytes stored = table(k.stored);
        token.put(kProtected, kMemServerTable, stored);
        const Bytes list = serverList(k.list);
        EXPECT_EQ(storeServerTable(list.data(), list.size(), k.zone), k.result) << k.what;
        const Bytes written = token.at(kProtected, kMemServerTable, kServerTableSize);
        if (k.result) {
            EXPECT_EQ(written, table(k.expected)) << k.what;
        } else {
            EXPECT_EQ(written, stored) << k.what;
            EXPECT_EQ(token.writes, 0) << k.what;
        }
    }
}

TEST_F(ModuleHelpersTest, ServerTableOnAFileKeepsOnlyTheNewServers) {
    UsfContent c;
    c.servers = table({serverEntry(2, "10.0.0.2"), serverEntry(3, "10.0.0.3")});
    const auto file = path("s.usf");
    LoginTypeUSF usf;
    build(usf, file, c);
    ASSERT_TRUE(initModule(&usf));
    const Bytes list = serverList({{"192.168.7.1", 4500}, {"192.168.7.2", 4600}});
    ASSERT_TRUE(storeServerTable(list.data(), list.size(), 1));
    Bytes servers(320);
    EXPECT_EQ(usf.ReadMemory(kMemUsfServerTableRead, 320, servers.data()), 0);
    EXPECT_EQ(servers, table({newEntry(1, "192.168.7.1", 4500), newEntry(1, "192.168.7.2", 4600)}));
    usf.CloseDevice();
    EXPECT_EQ(usf.OpenDevice(0), 0);
}

// ---- PIN change of a file ----

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST_F(ModuleHelpersTest, ChangeUsfPinRebuildsTheFileUnderTheNewPin) {
    UsfContent c;
    c.forcedFlag = 1;
    const auto file = path("user.usf");
    LoginTypeUSF source;
    build(source, file, c);
    source.CloseDevice();
    ASSERT_EQ(source.OpenDevice(0), 0);
    const Bytes original = readFile(file);

    // Salt and serial come from the process's generator.
    ASSERT_TRUE(crypto::GRandomGenerator::start());
    setSourceUSF(&source);
    std::string message;
    ASSERT_TRUE(changeUSFPIN(c.pin, "new-pin-9", file.string(), message, 0x00050408)) << message;
    EXPECT_EQ(message, kMsgPinSet);
    EXPECT_EQ(readFile(file), original);  // the source is not changed
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"user.usf", "New_user.usf"}));

    LoginTypeUSF rebuilt;
    rebuilt.SetFileName(path("New_user.usf").c_str());
    ASSERT_EQ(rebuilt.OpenDevice(0), 0);
    const std::string newPin = "new-pin-9";
    ASSERT_EQ(rebuilt.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(newPin.data()), int(newPin.size())),
              0);
    Bytes kv(16), zone(32), servers(320), settings(192), flag(1), policy(3);
    EXPECT_EQ(rebuilt.GetKV(2, kv.data()), 0);
    EXPECT_EQ(kv, c.kv2);
    EXPECT_EQ(rebuilt.GetKV(3, kv.data()), 0);
    EXPECT_EQ(kv, c.kv3);
    std::uint8_t serial[6];
    EXPECT_EQ(rebuilt.GetModuleSerial(serial), 0);
    EXPECT_EQ(Bytes(serial + 2, serial + 6), Bytes(c.serialField.begin() + 12, c.serialField.end()));
    EXPECT_EQ(rebuilt.ReadMemory(kMemServerTable, 32, zone.data()), 0);
    EXPECT_EQ(zone, c.zone);
    EXPECT_EQ(rebuilt.ReadMemory(kMemUsfServerTableRead, 320, servers.data()), 0);
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(rebuilt.ReadFreeMemory(kMemEngineConfig, 192, settings.data()), 0);
    EXPECT_EQ(settings, c.settings);
    EXPECT_EQ(rebuilt.ReadMemory(kMemForcePinChange, 1, flag.data()), 0);
    EXPECT_EQ(flag[0], 0);
    EXPECT_EQ(rebuilt.GetPINPolicy(policy.data()), 0);
    EXPECT_EQ(policy, (Bytes{0x08, 0x04, 0x05}));
    char name[32] = {};
    EXPECT_EQ(rebuilt.GetModuleName(name), 0);
    EXPECT_EQ(std::string(name), c.name);

    // The old PIN no longer opens the key values of the new file.
    ASSERT_EQ(rebuilt.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(c.pin.data()), int(c.pin.size())),
              0);
    EXPECT_EQ(rebuilt.GetKV(2, kv.data()), 0);
    EXPECT_NE(kv, c.kv2);

    // A second change replaces the earlier New_ file.
    const Bytes first = readFile(path("New_user.usf"));
    ASSERT_TRUE(changeUSFPIN(c.pin, "other", file.string(), message, 0));
    EXPECT_NE(readFile(path("New_user.usf")), first);
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"user.usf", "New_user.usf"}));
}

int g_randomCalls = 0;
int g_failOnCall = 0;
bool countingRandom(std::uint8_t* buffer, std::size_t length) {
    if (++g_randomCalls == g_failOnCall) return false;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<std::uint8_t>(i * 7 + g_randomCalls);
    return true;
}

// A failure midway leaves the source as it was, places nothing and leaves
// no temporary file behind.
TEST_F(ModuleHelpersTest, ChangeUsfPinFailuresLeaveNothingBehind) {
    UsfContent c;
    const auto file = path("user.usf");
    LoginTypeUSF source;
    build(source, file, c);
    source.CloseDevice();
    ASSERT_EQ(source.OpenDevice(0), 0);
    const Bytes original = readFile(file);
    setSourceUSF(&source);
    setUsfRandomSource(&countingRandom);

    const struct {
        const char* what;
        int failOnCall;
        std::function<void()> damage;
        const char* message;
    } cases[] = {
        {"salt", 1, nullptr, kMsgOpenFailed},
        {"serial", 2, nullptr, kMsgSetSerialFailed},
        // The source's settings area cut off: its memories cannot be read.
        {"source memories", 0, [&] { ASSERT_EQ(::truncate(file.c_str(), 700), 0); }, kMsgReadMemoriesFailed},
    };
    for (const auto& k : cases) {
        writeFile(file, original);
        g_randomCalls = 0;
        g_failOnCall = k.failOnCall;
        if (k.damage) k.damage();
        std::string message;
        EXPECT_FALSE(changeUSFPIN(c.pin, "new", file.string(), message, 0)) << k.what;
        EXPECT_EQ(message, k.message) << k.what;
        EXPECT_EQ(listing(dir_), std::set<std::string>{"user.usf"}) << k.what;
        if (!k.damage) {
            EXPECT_EQ(readFile(file), original) << k.what;
        }
    }

    // A PIN the file cannot take.
    writeFile(file, original);
    g_failOnCall = 0;
    std::string message;
    EXPECT_FALSE(changeUSFPIN(c.pin, std::string(300, 'n'), file.string(), message, 0));
    EXPECT_EQ(message, kMsgOpenFailed);
    EXPECT_FALSE(changeUSFPIN(std::string(300, 'o'), "new", file.string(), message, 0));
    EXPECT_EQ(message, kMsgOldPinFailed);
    EXPECT_EQ(listing(dir_), std::set<std::string>{"user.usf"});

    // No source, or a folder that does not exist.
    EXPECT_FALSE(changeUSFPIN(c.pin, "new", path("gone/user.usf").string(), message, 0));
    EXPECT_EQ(message, kMsgCreateFileFailed);
    setSourceUSF(nullptr);
    EXPECT_FALSE(changeUSFPIN(c.pin, "new", file.string(), message, 0));
    EXPECT_EQ(message, kMsgOpenFailed);
    EXPECT_EQ(listing(dir_), std::set<std::string>{"user.usf"});
}

}  // namespace
}  // namespace corvan::token::testing
