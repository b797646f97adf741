// The active-zone readers on an in-memory token and on a User Security
// File: which zone is taken, which servers belong to it, and the message.
#include "client/core/settings/zone_reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/tests/zone_test_support.h"
#include "token/usf/login_type_usf.h"
#include "token/tests/usf_test_support.h"

namespace corvan::client::settings {
namespace {

using namespace testing_support;
using token::testing::Bytes;
using token::testing::FakeToken;

FakeToken tokenWith(const Bytes& zones, const Bytes& servers) {
    FakeToken t;
    t.put(token::kTovi2FreeSpace, token::kMemZoneTable, zones);
    t.put(token::kTovi2ProtectedSpace, token::kMemServerTable, servers);
    return t;
}

struct ActiveCase {
    const char* what;
    Bytes zones;
    Bytes servers;
    bool found;
    int zoneNumber;
    std::vector<std::string> addresses;  // the servers taken, in order
    std::string message;
    int active = -1, random = -1;  // -1: not checked
};

TEST(ZoneReader, ReadActiveZoneCases) {
    const Bytes three = zoneTable({zone(1, "Office", 0, 0), zone(3, "Branch", 205, 0x01), zone(4, "Lab", 300, 0x01)});
    const ActiveCase cases[] = {
        {"flags 0x80 alone marks the zone: random order, not marked active",
         zoneTable({zone(2, "Roaming", 150, 0x80)}), serverTable({server('2', "10.0.0.2")}), true, 2,
         {"10.0.0.2"}, "", 1, 0},
        {"the usual active zone 0x01: the message holds 0 and 0", zoneTable({zone(1, "Main", 150, 0x01)}),
         serverTable({server('1', "10.0.0.1")}), true, 1, {"10.0.0.1"}, "[0][0]", 0, 1},
        {"both bits", zoneTable({zone(1, "Main", 150, 0x81)}), serverTable({server('1', "10.0.0.1")}), true, 1,
         {"10.0.0.1"}, "[0][0]", 0, 0},
        {"the first marked record wins; unmarked ones are passed over", three,
         serverTable({server('3', "10.0.3.1"), server(4, "10.0.4.1"), server(1, "10.0.1.1")}), true, 3,
         {"10.0.3.1"}, "[0][0]"},
        {"ASCII digit 3 and binary 3 both belong to zone 3", three,
         serverTable({server(3, "10.0.3.1"), server('4', "10.0.4.1"), server('3', "10.0.3.2"),
                      server(0x33, "10.0.3.3")}),
         true, 3, {"10.0.3.1", "10.0.3.2", "10.0.3.3"}, "[0][0]"},
        {"the walk stops at 0.0.0.0 whatever follows", three,
         serverTable({server(3, "10.0.3.1"), server(3, "10.0.3.2"), server(3, "0.0.0.0"), server(3, "10.0.3.4")}),
         true, 3, {"10.0.3.1", "10.0.3.2"}, "[0][0]"},
        {"and at 255.255.255.255", three,
         serverTable({server(3, "10.0.3.1"), server(3, "255.255.255.255"), server(3, "10.0.3.3")}), true, 3,
         {"10.0.3.1"}, "[0][0]"},
        {"a disabled server is never taken", three,
         serverTable({server(3, "10.0.3.1", 0, 1), server(3, "10.0.3.2"), server('3', "10.0.3.3", 0, 0x80)}), true,
         3, {"10.0.3.2"}, "[0][0]"},
        {"leading digits read on: '3' then '1' is 31", three,
         serverTable({serverWithTail('3', '1', "10.0.3.1"), server('3', "10.0.3.2")}), true, 3, {"10.0.3.2"},
         "[0][0]"},
        {"no marked zone: nothing found", zoneTable({zone(1, "Main", 150, 0)}), serverTable({server(1, "10.0.0.1")}),
         false, 0, {}, "[0][0]"},
        {"an empty table", Bytes(224, 0), Bytes(320, 0), false, 0, {}, "[0][0]"},
    };
    for (const auto& c : cases) {
        FakeToken t = tokenWith(c.zones, c.servers);
        ZoneItem zone;
        ServerList servers;
        servers.fill(ServerEntry::fresh());
        std::string message = "stale";
        EXPECT_EQ(readActiveZone(t, zone, servers, message), c.found) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        if (!c.found) continue;
        EXPECT_EQ(zone.zoneNumber, c.zoneNumber) << c.what;
        EXPECT_EQ(addressesOf(zone, servers), c.addresses) << c.what;
        if (c.active >= 0) {
            EXPECT_EQ(zone.active, c.active) << c.what;
        }
        if (c.random >= 0) {
            EXPECT_EQ(zone.randomOrder, c.random) << c.what;
        }
    }
}

TEST(ZoneReader, FieldsOfTheZoneAndWholeServerRecords) {
    const Bytes s1 = server('3', "192.168.7.10", 4500), s2 = server(3, "192.168.7.11");
    Bytes s1Marked = s1;
    s1Marked[1] = 0xA1;  // the port bytes ride along unchanged
    s1Marked[17] = 0x5C;
    FakeToken t = tokenWith(zoneTable({zone(0, "", 0, 0), zone(3, "Headquarters-North", -7, 0x01)}),
                            serverTable({s1Marked, s2}));
    ZoneItem zone;
    zone.key.fill(0xAB);
    zone.keyChanged = 1;
    zone.inUse = 1;
    ServerList servers;
    std::string message;
    ASSERT_TRUE(readActiveZone(t, zone, servers, message));
    EXPECT_EQ(zone.zoneNumber, 3);
    EXPECT_EQ(zone.userId, -7);
    EXPECT_EQ(zone.nameText(), "Headquarters-North");
    EXPECT_EQ(zone.serverCount, 2);
    // Left as they were.
    EXPECT_EQ(zone.key[31], 0xAB);
    EXPECT_EQ(zone.keyChanged, 1);
    EXPECT_EQ(zone.inUse, 1);
    EXPECT_EQ(Bytes(servers[0].bytes.begin(), servers[0].bytes.end()), s1Marked);
    EXPECT_EQ(servers[0].port(), 4500);
    EXPECT_EQ(Bytes(servers[1].bytes.begin(), servers[1].bytes.end()), s2);
}

TEST(ZoneReader, AtMostSixteenServers) {
    std::vector<Bytes> all;
    for (int i = 0; i < 16; ++i) all.push_back(server(i % 2 ? 1 : '1', "10.1.0." + std::to_string(i + 1)));
    FakeToken t = tokenWith(zoneTable({zone(1, "Full", 150, 0x80)}), serverTable(all));
    ZoneItem zone;
    ServerList servers;
    std::string message;
    ASSERT_TRUE(readActiveZone(t, zone, servers, message));
    EXPECT_EQ(zone.serverCount, 16);
    EXPECT_EQ(addressesOf(zone, servers).back(), "10.1.0.16");
    zone.zoneNumber = 1;
    ASSERT_TRUE(readZoneByNumber(t, zone, servers, message));
    EXPECT_EQ(zone.serverCount, 16);
}

TEST(ZoneReader, FailedReads) {
    const Bytes zones = zoneTable({zone(1, "Main", 150, 0x80)});
    const Bytes servers = serverTable({server(1, "10.0.0.1")});
    {
        FakeToken t = tokenWith(zones, servers);
        t.failReadsOf = token::kMemZoneTable;
        ZoneItem zone;
        ServerList list;
        std::string message;
        EXPECT_FALSE(readActiveZone(t, zone, list, message));
        EXPECT_EQ(message, "[0][" + std::to_string(0x6A82) + "]");
        zone.zoneNumber = 1;
        EXPECT_FALSE(readZoneByNumber(t, zone, list, message));
        EXPECT_EQ(message, "[0][" + std::to_string(0x6A82) + "]");
    }
    {
        FakeToken t = tokenWith(zones, servers);
        t.failReadsOf = token::kMemServerTable;
        ZoneItem zone;
        ServerList list;
        std::string message;
        EXPECT_TRUE(readActiveZone(t, zone, list, message));  // the zone is kept, with no servers
        EXPECT_EQ(zone.serverCount, 0);
        EXPECT_EQ(message, "[1][" + std::to_string(0x6A82) + "]");
    }
}

TEST(ZoneReader, ReadZoneByNumberCases) {
    const Bytes zones =
        zoneTable({zone(2, "Two", 150, 0x01), zone(5, "Five", 160, 0), zone(7, "Seven", 170, 0x80)});
    const struct {
        const char* what;
        int number;
        Bytes servers;
        bool found;
        std::vector<std::string> addresses;
        std::string message;
    } cases[] = {
        {"zone 5 in the second record: digit 5 or binary 2 (its position), not binary 5", 5,
         serverTable({server('5', "10.5.0.1"), server(2, "10.5.0.2"), server(5, "10.5.0.3"), server('2', "10.2.0.1")}),
         true, {"10.5.0.1", "10.5.0.2"}, ""},
        {"an unmarked zone is found all the same", 5, serverTable({server('5', "10.5.0.1")}), true, {"10.5.0.1"}, ""},
        {"zone 2 first: active bit set gives the message", 2, serverTable({server(1, "10.2.0.1"), server('2', "10.2.0.2"), server(2, "10.2.0.3")}),
         true, {"10.2.0.1", "10.2.0.2"}, "[0][0]"},
        {"zone 7 in the third record: binary 3", 7, serverTable({server(3, "10.7.0.1"), server(7, "10.7.0.2")}), true,
         {"10.7.0.1"}, ""},
        {"no such zone", 4, serverTable({server('4', "10.4.0.1")}), false, {}, "[0][0]"},
    };
    for (const auto& c : cases) {
        FakeToken t = tokenWith(zones, c.servers);
        ZoneItem zone;
        zone.zoneNumber = c.number;
        ServerList servers;
        std::string message;
        EXPECT_EQ(readZoneByNumber(t, zone, servers, message), c.found) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
        if (c.found) {
            EXPECT_EQ(addressesOf(zone, servers), c.addresses) << c.what;
        }
    }
}

// A User Security File keeps one zone record, written as 3841 and read back
// as 1300, and its server table, written as 1300 and read back as 1332.
class ZoneReaderUsf : public token::testing::UsfTest {};

TEST_F(ZoneReaderUsf, ReadZoneByNumberTakesTheFilesBranch) {
    const auto file = path("zones.usf");
    token::testing::UsfContent content;
    token::LoginTypeUSF usf;
    build(usf, file, content);
    const Bytes record = zone(4, "Home", 4242, 0x01);
    const Bytes servers =
        serverTable({server('4', "172.16.4.1"), server(1, "172.16.4.2"), server(4, "172.16.4.3", 0, 1),
                     server(4, "172.16.4.4")});
    ASSERT_EQ(usf.WriteMemory(token::kMemZoneTable, 32, record.data()), 0);
    ASSERT_EQ(usf.WriteMemory(token::kMemServerTable, 320, servers.data()), 0);

    ZoneItem zone;
    zone.zoneNumber = 4;
    ServerList list;
    std::string message;
    ASSERT_TRUE(readZoneByNumber(usf, zone, list, message));
    EXPECT_EQ(zone.userId, 4242);
    EXPECT_EQ(zone.nameText(), "Home");
    // The first record: its position gives binary 1.
    EXPECT_EQ(addressesOf(zone, list), (std::vector<std::string>{"172.16.4.1", "172.16.4.2"}));
    EXPECT_EQ(message, "[0][0]");

    zone.zoneNumber = 3;
    EXPECT_FALSE(readZoneByNumber(usf, zone, list, message));
}

}  // namespace
}  // namespace corvan::client::settings
