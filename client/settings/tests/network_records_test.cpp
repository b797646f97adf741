// The network-settings records against golden images built by
// client/settings/tools/gen_network_golden.py from the documented layouts,
// and the zone readers of the session side by side with this codec.
#include "client/settings/network_records.h"

#include <gtest/gtest.h>

#include <cstring>

#include "client/core/settings/zone_reader.h"
#include "client/settings/tests/memory_module.h"
#include "common/common_tools.h"
#include "testsupport/vector_file.h"

namespace corvan::client::settings {
namespace {

using testing::Bytes;

std::vector<testing::VectorRecord> golden() {
    return testing::readVectorFile(std::string(CORVAN_TEST_DATA_DIR) + "/network_records.vec");
}

const testing::VectorRecord& goldenRecord(const std::string& kind) {
    static const auto all = golden();
    for (const auto& r : all)
        if (r.at("record") == kind) return r;
    throw std::runtime_error("no golden record " + kind);
}

int number(const testing::VectorRecord& r, const char* field) {
    return std::stoi(r.at(field));
}

template <std::size_t N>
Bytes image(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}
Bytes image(const std::uint8_t* p, std::size_t n) {
    return Bytes(p, p + n);
}

TEST(NetworkRecords, EachRecordMatchesItsGoldenImage) {
    int checked = 0;
    for (const auto& r : golden()) {
        const std::string& kind = r.at("record");
        const std::string& what = r.at("what");
        const Bytes expected = r.bytes("bytes");
        if (kind == "zone") {
            std::array<std::uint8_t, ZoneEntry::kSize> bytes;
            bytes.fill(0xEE);  // clear() must reach every byte
            ZoneEntryWriter w(bytes.data());
            w.clear();
            w.setNumber(std::uint8_t(number(r, "number")));
            w.setName(r.at("name"));
            w.setUserId(number(r, "user_id"));
            w.setFlags(std::uint8_t(number(r, "flags")));
            EXPECT_EQ(image(bytes), expected) << what;
            const ZoneEntry read(expected.data());
            EXPECT_EQ(read.nameText(), r.at("name")) << what;
            EXPECT_EQ(read.userId(), number(r, "user_id")) << what;
        } else if (kind == "server") {
            ServerEntry e;
            e.setZone(std::uint8_t(number(r, "zone")));
            e.setAddress(*parseDottedAddress(r.at("address")));
            e.setPort(std::uint16_t(number(r, "engine_port")));
            e.setServerPort(std::uint16_t(number(r, "server_port")));
            e.setWord(std::uint16_t(number(r, "word")));
            e.setDisabled(std::uint8_t(number(r, "disabled")));
            EXPECT_EQ(image(e.bytes), expected) << what;
            EXPECT_EQ(common::dottedQuadText(e.address()), r.at("address")) << what;
            EXPECT_EQ(e.serverPort(), number(r, "server_port")) << what;
            EXPECT_EQ(e.word(), number(r, "word")) << what;
        } else if (kind == "fresh_server") {
            EXPECT_EQ(image(ServerEntry::fresh().bytes), expected) << what;
        } else if (kind == "server_v3") {
            ServerEntryV3 e = ServerEntryV3::empty();
            e.setUserId(number(r, "user_id"));
            e.setAddressText(r.at("address"));
            e.setPort(std::uint16_t(number(r, "engine_port")));
            e.setFlags(std::uint8_t(number(r, "flags")));
            e.setWord30(std::uint16_t(number(r, "word30")));
            EXPECT_EQ(image(e.bytes), expected) << what;
            EXPECT_EQ(e.addressText(), r.at("address")) << what;
            EXPECT_EQ(e.zoneIndex(), (number(r, "flags") >> 4) & 7) << what;
        } else if (kind == "engine_v3_default") {
            EXPECT_EQ(image(EngineConfigV3().data(), EngineConfigV3::kSize), expected) << what;
        } else if (kind == "engine_from_v3") {
            EngineConfigV3 v3;
            const Bytes stored = r.bytes("v3");
            ASSERT_EQ(stored.size(), EngineConfigV3::kSize);
            std::memcpy(v3.data(), stored.data(), stored.size());
            const common::EngineConfig v4 = engineConfigFromV3(v3);
            EXPECT_EQ(image(v4.data(), v4.size()), expected) << what;
        } else if (kind == "mark_g4") {
            EXPECT_EQ(image(ModuleVersionMark::version4().bytes), expected) << what;
        } else if (kind == "mark_clear") {
            EXPECT_EQ(image(ModuleVersionMark::cleared().bytes), expected) << what;
        } else if (kind == "lock_clear") {
            EXPECT_EQ(Bytes{ModuleLockByte{}.value}, expected) << what;
        } else {
            continue;
        }
        ++checked;
    }
    EXPECT_GE(checked, 12);  // every single-record case of the file was built
}

TEST(NetworkRecords, NameFieldHoldsTwentySixBytes) {
    std::array<std::uint8_t, ZoneEntry::kSize + 1> bytes{};
    bytes[ZoneEntry::kSize] = 'X';  // past the record
    ZoneEntryWriter w(bytes.data());
    w.setFlags(0x5A);
    w.setName(std::string(40, 'n'));
    EXPECT_EQ(ZoneEntry(bytes.data()).nameText(), std::string(26, 'n'));
    EXPECT_EQ(bytes[ZoneEntry::kFlagsOffset - 4], 0);  // the user ID is not touched
    EXPECT_EQ(bytes[ZoneEntry::kFlagsOffset], 0x5A);
    // A name cut inside a character keeps only whole characters.
    w.setName(std::string(25, 'a') + "\xC3\xA9");
    EXPECT_EQ(ZoneEntry(bytes.data()).nameText(), std::string(25, 'a'));
}

TEST(NetworkRecords, AddressFormsAndMembership) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> address;  // network order
    };
    const Case cases[] = {
        {"10.0.0.1", 0x0100000Au},   {"255.255.255.255", 0xFFFFFFFFu}, {"0.0.0.0", 0u},
        {"010.1.2.3", 0x0302010Au},  {"256.0.0.1", std::nullopt},      {"10.0.0", std::nullopt},
        {"10.0.0.1.", std::nullopt}, {"10.0.0.1 ", std::nullopt},      {"10..0.1", std::nullopt},
        {"", std::nullopt},          {"1000.0.0.1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDottedAddress(c.text), c.address) << c.text;
    EXPECT_EQ(hostOrderAddressText(0x0AFC0001u), "10.252.0.1");

    struct Member {
        std::uint8_t zoneByte;
        const char* address;
        int zone;
        bool member;
    };
    const Member members[] = {
        {2, "10.0.0.1", 2, true},  {'2', "10.0.0.1", 2, true},       {'2', "10.0.0.1", 3, false},
        {2, "0.0.0.0", 2, false},  {2, "255.255.255.255", 2, false}, {7, "1.2.3.4", 7, true},
        {'0', "1.2.3.4", 0, true},
    };
    for (const Member& m : members) {
        ServerEntry e;
        e.setZone(m.zoneByte);
        e.setAddress(*parseDottedAddress(m.address));
        EXPECT_EQ(serverInZone(e, m.zone), m.member)
            << int(m.zoneByte) << " " << m.address << " zone " << m.zone;
    }
}

TEST(NetworkRecords, VersionMarkIsAZeroTerminatedText) {
    const struct {
        std::array<std::uint8_t, 4> bytes;
        bool version4;
    } cases[] = {
        {{'G', '4', 0, 0}, true},  {{'G', '4', 0, 7}, true}, {{'G', '4', '4', 0}, false},
        {{'g', '4', 0, 0}, false}, {{0, 0, 0, 0}, false},    {{'G', '3', 0, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(ModuleVersionMark{c.bytes}.isVersion4(), c.version4);
}

// The session's readers over a table this codec wrote: they take the first
// zone with any flag, report its bits inverted, and walk the servers only
// up to the first free entry, while membership here counts every entry.
TEST(NetworkRecords, SessionReadersOverGoldenTables) {
    const Bytes zones = goldenRecord("zone_table").bytes("bytes");
    const Bytes servers = goldenRecord("server_table").bytes("bytes");
    ASSERT_EQ(zones.size(), 224u);
    ASSERT_EQ(servers.size(), 320u);

    // This codec writes the same tables.
    std::array<std::uint8_t, 224> zoneTable{};
    ZoneEntryWriter branch(zoneTable.data() + 32), head(zoneTable.data() + 128);
    branch.setNumber(2);
    branch.setName("Branch");
    branch.setUserId(300);
    head.setNumber(5);
    head.setName("Head office");
    head.setUserId(500);
    head.setFlags(ZoneEntry::kFlagActive | ZoneEntry::kFlagRandomOrder);
    EXPECT_EQ(image(zoneTable), zones);

    std::vector<int> zone5, zone2;
    for (int i = 0; i < kServersPerTable; ++i) {
        ServerEntry e;
        std::memcpy(e.bytes.data(), servers.data() + i * ServerEntry::kSize, ServerEntry::kSize);
        if (serverInZone(e, 5)) zone5.push_back(i);
        if (serverInZone(e, 2)) zone2.push_back(i);
    }
    EXPECT_EQ(zone5, (std::vector<int>{0, 3, 4}));
    EXPECT_EQ(zone2, (std::vector<int>{1}));

    using Space = testutil::MemoryModule::Space;
    testutil::MemoryModule module(token::kKindTovi2);
    module.put(Space::Free, token::kMemZoneTable, zones.data(), zones.size());
    module.put(Space::User, token::kMemServerTable, servers.data(), servers.size());

    ZoneItem zone;
    ServerList list{};
    std::string message;
    ASSERT_TRUE(readActiveZone(module, zone, list, message));
    EXPECT_EQ(zone.zoneNumber, 5);
    EXPECT_EQ(zone.userId, 500);
    EXPECT_EQ(zone.active, 0);       // bit 0 set reads as 0
    EXPECT_EQ(zone.randomOrder, 0);  // bit 7 set reads as 0
    EXPECT_EQ(message, "[0][0]");
    ASSERT_EQ(zone.serverCount, 1);  // the free entry at 2 ends the walk
    EXPECT_EQ(common::dottedQuadText(list[0].address()), "10.0.0.1");

    ZoneItem byNumber;
    byNumber.zoneNumber = 2;
    ServerList list2{};
    ASSERT_TRUE(readZoneByNumber(module, byNumber, list2, message));
    EXPECT_EQ(byNumber.nameText(), "Branch");
    EXPECT_EQ(byNumber.active, 1);  // flags 0: bit 0 clear reads as 1
    ASSERT_EQ(byNumber.serverCount, 1);
    EXPECT_EQ(common::dottedQuadText(list2[0].address()), "10.0.0.2");
}

}  // namespace
}  // namespace corvan::client::settings
