// The zone readers on a simulated Tovi3 token: the simulator runs on threads
// of this process, the tables travel as real token commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/settings/zone_reader.h"
#include "client/core/tests/zone_test_support.h"
#include "common/common_tools.h"
#include "token/module_helpers.h"
#include "sim/tovi3_card.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::client::settings {
namespace {

using namespace testing_support;

class ZoneReaderTovi3 : public token::testing::SimTokens {
protected:
    void SetUp() override {
        SimTokens::SetUp();
        sim::Tovi3CardProfile profile;
        ASSERT_TRUE(token::testing::attachTovi3Card(control(), profile));
    }
    void TearDown() override {
        token::Tovi3SetSettings(token::Tovi3Settings{});
        SimTokens::TearDown();
    }
};

TEST_F(ZoneReaderTovi3, BothReadersOverRealTokenCommands) {
    token::LoginTypeTovi3 lt;
    ASSERT_EQ(lt.OpenDevice(0), 0);
    ASSERT_EQ(lt.VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
    const Bytes zones = zoneTable({zone(1, "Office", 0, 0), zone(6, "Plant", 512, 0x80), zone(2, "Lab", 77, 0x01)});
    const Bytes servers = serverTable({server('6', "10.6.0.1", 5000), server(2, "10.6.0.2"),
                                       server(6, "10.6.0.3", 0, 1), server('2', "10.2.0.1"),
                                       server(6, "10.6.0.4"), server(3, "0.0.0.0"), server('6', "10.6.0.9")});
    ASSERT_EQ(lt.WriteFreeMemory(token::kMemZoneTable, 224, zones.data()), 0);
    ASSERT_EQ(lt.WriteMemory(token::kMemServerTable, 320, servers.data()), 0);

    // The first marked record is zone 6 (flags 0x80): ASCII 6 and binary 6.
    ZoneItem active;
    ServerList list;
    std::string message;
    ASSERT_TRUE(readActiveZone(lt, active, list, message));
    EXPECT_EQ(active.zoneNumber, 6);
    EXPECT_EQ(active.userId, 512);
    EXPECT_EQ(active.nameText(), "Plant");
    EXPECT_EQ(active.active, 1);
    EXPECT_EQ(active.randomOrder, 0);
    EXPECT_EQ(message, "");
    EXPECT_EQ(addressesOf(active, list), (std::vector<std::string>{"10.6.0.1", "10.6.0.4"}));
    EXPECT_EQ(list[0].port(), 5000);

    // Zone 6 by number stands second: ASCII 6 or binary 2.
    ZoneItem byNumber;
    byNumber.zoneNumber = 6;
    ASSERT_TRUE(readZoneByNumber(lt, byNumber, list, message));
    EXPECT_EQ(addressesOf(byNumber, list), (std::vector<std::string>{"10.6.0.1", "10.6.0.2"}));

    // The version mark is written with the key and not mapped for a plain
    // free-memory read on this token: the helper reads no mark.
    EXPECT_FALSE(token::isModuleVersion4(lt));
    EXPECT_EQ(lt.CloseDevice(), 0);
}

}  // namespace
}  // namespace corvan::client::settings
