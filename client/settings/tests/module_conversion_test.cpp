// The conversions between the version-3 and version-4 tables, over the
// cases that decide their shape: zone indexes going down or past 6, zones
// left active, unusable tables, dropped zones, and the flag bits each way.
#include "client/settings/module_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/settings/network_records.h"
#include "common/common_tools.h"

namespace corvan::client::settings {
namespace {

// One version-3 entry as a test writes it.
struct V3 {
    int position;
    std::int32_t userId;
    const char* address;
    int zoneIndex;
    std::uint8_t bits = 0;  // disabled, zone not active, table order
    std::uint16_t port = 999;
    std::uint16_t word28 = 785;
};

constexpr std::uint8_t kDisabled = ServerEntryV3::kFlagDisabled,
                       kNotActive = ServerEntryV3::kFlagZoneNotActive,
                       kTableOrder = ServerEntryV3::kFlagTableOrder;

ServerTableV3Bytes v3Table(const std::vector<V3>& entries, std::uint16_t word30 = 0) {
    ServerTableV3Bytes table = emptyServerTableV3();
    for (const V3& v : entries) {
        ServerEntryV3 e = ServerEntryV3::empty();
        e.setUserId(v.userId);
        e.setAddressText(v.address);
        e.setFlags(static_cast<std::uint8_t>(v.bits | (v.zoneIndex << 4)));
        e.setPort(v.port);
        e.setWord28(v.word28);
        e.setWord30(word30);
        std::memcpy(table.data() + v.position * 32, e.bytes.data(), 32);
    }
    return table;
}

ZoneEntry zoneAt(const Version4Tables& t, int i) {
    return ZoneEntry(t.zones.data() + i * ZoneEntry::kSize);
}
ServerEntry serverAt(const ServerTableBytes& t, int i) {
    ServerEntry e;
    std::memcpy(e.bytes.data(), t.data() + i * 20, 20);
    return e;
}
ServerEntryV3 v3At(const ServerTableV3Bytes& t, int i) {
    ServerEntryV3 e;
    std::memcpy(e.bytes.data(), t.data() + i * 32, 32);
    return e;
}

TEST(Convert3To4, ZonesAndServersFromTheEntries) {
    const auto out = convert3To4(v3Table({
        {0, 300, "10.0.0.1", 2, kTableOrder, 4500, 1433},
        {1, 300, "10.0.0.2", 2, kTableOrder | kDisabled},
        {5, 400, "192.168.1.1", 4, kNotActive},  // free entries before it stay free
    }));
    ASSERT_TRUE(out);
    const ZoneEntry zone3 = zoneAt(*out, 2), zone5 = zoneAt(*out, 4);
    EXPECT_EQ(zone3.number(), 3);
    EXPECT_EQ(zone3.nameText(), "Corvan Zone3");
    EXPECT_EQ(zone3.userId(), 300);
    EXPECT_EQ(zone3.flags(), ZoneEntry::kFlagActive);  // table order: no random bit
    EXPECT_EQ(zone5.number(), 5);
    EXPECT_EQ(zone5.flags(), ZoneEntry::kFlagRandomOrder);  // not active, random order
    for (int empty : {0, 1, 3, 5, 6}) EXPECT_EQ(zoneAt(*out, empty).userId(), 0) << empty;

    const ServerEntry first = serverAt(out->servers, 0);
    EXPECT_EQ(first.zone(), 3);
    EXPECT_EQ(common::dottedQuadText(first.address()), "10.0.0.1");
    EXPECT_EQ(first.port(), 4500);
    EXPECT_EQ(first.serverPort(), 792);
    EXPECT_EQ(first.word(), 1433);
    EXPECT_FALSE(first.disabled());
    EXPECT_EQ(serverAt(out->servers, 1).bytes[ServerEntry::kDisabledOffset], 1);
    for (int free : {2, 3, 4}) EXPECT_EQ(serverAt(out->servers, free), ServerEntry{}) << free;
    EXPECT_EQ(common::dottedQuadText(serverAt(out->servers, 5).address()), "192.168.1.1");
    EXPECT_EQ(serverAt(out->servers, 5).zone(), 5);
}

TEST(Convert3To4, ZoneShapes) {
    struct Case {
        const char* what;
        std::vector<V3> entries;
        std::vector<int> zoneNumbers;  // number byte of zone entries 0-6
        std::vector<int> activeZones;  // entries whose flags carry bit 0
        std::vector<int> serverZones;  // zone byte of servers 0 to n - 1
    };
    const Case cases[] = {
        {"zone index going down: zone 1 gets no entry",
         {{0, 200, "10.0.0.1", 1}, {1, 100, "10.0.0.2", 0}},
         {0, 2, 0, 0, 0, 0, 0},
         {1},
         {2, 1}},
        {"zone index 7: the server keeps zone number 8",
         {{0, 200, "10.0.0.1", 7}, {1, 200, "10.0.0.2", 0}},
         {1, 0, 0, 0, 0, 0, 0},
         {0},
         {8, 1}},
        {"every zone with the not-active bit clear is active",
         {{0, 200, "10.0.0.1", 0}, {1, 300, "10.0.0.2", 3}, {2, 400, "10.0.0.3", 6, kNotActive}},
         {1, 0, 0, 4, 0, 0, 7},
         {0, 3},
         {1, 4, 7}},
        {"a zone is made by its first entry only",
         {{0, 200, "10.0.0.1", 1, kNotActive}, {1, 999, "10.0.0.2", 1}},
         {0, 2, 0, 0, 0, 0, 0},
         {},
         {2, 2}},
        {"entries with unusable addresses are skipped",
         {{0, 200, "0.0.0.0", 0}, {1, 200, "300.0.0.1", 1}, {2, 200, "10.0.0.3", 2}},
         {0, 0, 3, 0, 0, 0, 0},
         {2},
         {0, 0, 3}},
    };
    for (const Case& c : cases) {
        const auto out = convert3To4(v3Table(c.entries));
        ASSERT_TRUE(out) << c.what;
        std::vector<int> numbers, active, zonesOfServers;
        for (int i = 0; i < 7; ++i) {
            numbers.push_back(zoneAt(*out, i).number());
            if (zoneAt(*out, i).flags() & ZoneEntry::kFlagActive) active.push_back(i);
        }
        for (std::size_t i = 0; i < c.serverZones.size(); ++i)
            zonesOfServers.push_back(serverAt(out->servers, int(i)).zone());
        EXPECT_EQ(numbers, c.zoneNumbers) << c.what;
        EXPECT_EQ(active, c.activeZones) << c.what;
        EXPECT_EQ(zonesOfServers, c.serverZones) << c.what;
    }
    // The first entry's user ID names the zone.
    EXPECT_EQ(zoneAt(*convert3To4(v3Table({{0, 200, "10.0.0.1", 1}, {1, 999, "10.0.0.2", 1}})), 1).userId(),
              200);
}

TEST(Convert3To4, NothingToConvert) {
    EXPECT_FALSE(convert3To4(emptyServerTableV3()));
    EXPECT_FALSE(convert3To4(ServerTableV3Bytes{}));
    EXPECT_FALSE(convert3To4(v3Table({{0, 200, "255.255.255.255", 0},
                                      {1, 200, "0.0.0.0", 1},
                                      {2, 200, "10.0.0", 2},
                                      {3, 200, "host", 3}})));
    // An address text filling all 20 bytes has no terminator: read no further.
    ServerTableV3Bytes unterminated = emptyServerTableV3();
    std::memset(unterminated.data() + 4, '1', 20);
    EXPECT_FALSE(convert3To4(unterminated));
}

TEST(Convert4To3, TableFromZonesAndServers) {
    ZoneTableBytes zones{};
    const auto zone = [&](int i, std::int32_t userId, std::uint8_t flags) {
        ZoneEntryWriter w(zones.data() + i * 32);
        w.setNumber(std::uint8_t(i + 1));
        w.setUserId(userId);
        w.setFlags(flags);
    };
    zone(0, 99, ZoneEntry::kFlagActive);  // dropped with its servers
    zone(1, 100, 0);
    zone(3, 500, ZoneEntry::kFlagActive | ZoneEntry::kFlagRandomOrder);
    ServerTableBytes servers{};
    const auto server = [&](int i, std::uint8_t zoneByte, const char* address, std::uint8_t disabled,
                            std::uint16_t port, std::uint16_t word) {
        ServerEntry e;
        e.setZone(zoneByte);
        e.setAddress(*parseDottedAddress(address));
        e.setDisabled(disabled);
        e.setPort(port);
        e.setWord(word);
        std::memcpy(servers.data() + i * 20, e.bytes.data(), 20);
    };
    server(0, 4, "10.4.0.1", 0, 4500, 1433);
    server(1, 1, "10.1.0.1", 0, 0, 1433);         // zone of user ID 99
    server(2, '2', "10.2.0.1", 1, 0, 1433);       // ASCII digit, disabled
    server(4, 4, "255.255.255.255", 0, 0, 1433);  // free
    server(6, 2, "10.2.0.2", 2, 0, 7);            // disabled byte 2 is not 1
    server(7, 8, "10.8.0.1", 0, 0, 1433);         // no such zone
    server(9, 4, "10.4.0.2", 1, 0, 1433);

    const ServerTableV3Bytes out = convert4To3(zones, servers);
    struct Expect {
        std::int32_t userId;
        const char* address;
        std::uint8_t flags;
        std::uint16_t port, word28;
    };
    const Expect expected[] = {
        {100, "10.2.0.1", 0x10 | kTableOrder | kNotActive | kDisabled, 0, 1433},
        {100, "10.2.0.2", 0x10 | kTableOrder | kNotActive, 0, 7},
        {500, "10.4.0.1", 0x30, 4500, 1433},
        {500, "10.4.0.2", 0x30 | kDisabled, 0, 1433},
    };
    for (int i = 0; i < 4; ++i) {
        const ServerEntryV3 e = v3At(out, i);
        EXPECT_EQ(e.userId(), expected[i].userId) << i;
        EXPECT_EQ(e.addressText(), expected[i].address) << i;
        EXPECT_EQ(e.flags(), expected[i].flags) << i;
        EXPECT_EQ(e.port(), expected[i].port) << i;
        EXPECT_EQ(e.word28(), expected[i].word28) << i;
        EXPECT_EQ(e.word30(), 784) << i;
        EXPECT_EQ(e.bytes[26], 0) << i;
    }
    for (int i = 4; i < 16; ++i) EXPECT_EQ(v3At(out, i), ServerEntryV3::empty()) << i;
}

TEST(Convert4To3, NoZonesGiveAnEmptyTable) {
    EXPECT_EQ(convert4To3(ZoneTableBytes{}, ServerTableBytes{}), emptyServerTableV3());
}

// A version-3 table laid out zone after zone, as 4->3 writes it, comes
// back unchanged through 3->4 and 4->3.
TEST(ModuleConversion, RoundTripOfAWellFormedTable) {
    const ServerTableV3Bytes v3 = v3Table({{0, 300, "10.0.0.1", 0, kTableOrder, 4500, 1433},
                                           {1, 300, "10.0.0.2", 0, kTableOrder | kDisabled, 0, 1433},
                                           {2, 700, "172.16.5.4", 3, kNotActive, 999, 785},
                                           {3, 800, "192.168.0.1", 6, 0, 1, 2}},
                                          784);
    const auto v4 = convert3To4(v3);
    ASSERT_TRUE(v4);
    EXPECT_EQ(convert4To3(v4->zones, v4->servers), v3);
}

}  // namespace
}  // namespace corvan::client::settings
