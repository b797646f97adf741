// The server information and the server order of a login written to a
// simulated Tovi3 token through the module helpers (no hooks): the simulator
// runs on threads of this process, the tables travel as real token commands,
// and the client's zone readers read the result back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/core/session/auth_configurs.h"
#include "client/core/settings/zone_reader.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/config_payload_builders.h"
#include "client/core/tests/zone_test_support.h"
#include "crypto/crlib.h"
#include "sim/tovi3_card.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/tovi3/tovi3_settings.h"

namespace corvan::client {
namespace {

using namespace settings::testing_support;
using Buffer = std::vector<std::uint8_t>;

Buffer message(std::int32_t type, const Buffer& payload) {
    Buffer out;
    testing::putLe32(out, static_cast<std::uint32_t>(type));
    testing::putLe32(out, static_cast<std::uint32_t>(payload.size() + 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Buffer serverRecord(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    Buffer r(72, 0);
    std::copy(address.begin(), address.end(), r.begin());
    r[4] = static_cast<std::uint8_t>(port);
    r[5] = static_cast<std::uint8_t>(port >> 8);
    return r;
}

class ServersOnTovi3 : public token::testing::SimTokens {
protected:
    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        testing::qtApp();
        SimTokens::SetUp();
        sim::Tovi3CardProfile profile;
        ASSERT_TRUE(token::testing::attachTovi3Card(control(), profile));
        module = std::make_unique<token::LoginTypeTovi3>();  // made once the settings are in place
        ASSERT_EQ(module->OpenDevice(0), 0);
        ASSERT_EQ(module->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>("1234"), 4), 0);
        ASSERT_TRUE(token::initModule(module.get()));
    }
    void TearDown() override {
        token::resetModuleState();
        if (module) module->CloseDevice();
        module.reset();
        token::Tovi3SetSettings(token::Tovi3Settings{});
        SimTokens::TearDown();
    }

    // Serves one message and reads its header, as the receive loop does.
    MessageHeader serve(const Buffer& msg) {
        link.serve(msg);
        std::uint8_t head[8];
        int error = -1;
        link.client.receiveData(head, 8, 8, error);
        return readHeader(head);
    }

    std::unique_ptr<AuthConfigurs> make() {
        ConfigParts parts{&context, &mailbox, [this](const QString& t, const QColor&, bool) { log.push_back(t); }, 1};
        return std::make_unique<AuthConfigurs>(std::move(parts));
    }

    std::unique_ptr<token::LoginTypeTovi3> module;
    testing::Loopback link;
    SessionInfo session;
    LoginContext context;
    testing::FakeMailbox mailbox;
    std::vector<QString> log;
};

TEST_F(ServersOnTovi3, ServerTableAndRandomOrderReachTheToken) {
    // Zone 2 is the session's; zone 1 keeps its servers (one marked by its
    // ASCII digit) and its flags.
    const Buffer zones = zoneTable({zone(1, "Plant", 77, 0x01), zone(2, "Office", 512, 0x01)});
    const Buffer servers = serverTable({server(1, "10.5.0.1", 5000), server(2, "10.2.0.1"), server('1', "10.5.0.2")});
    ASSERT_EQ(module->WriteFreeMemory(token::kMemZoneTable, 224, zones.data()), 0);
    ASSERT_EQ(module->WriteMemory(token::kMemServerTable, 320, servers.data()), 0);
    context.login = module.get();
    context.activeZoneNumber = 2;
    context.activeZone.zoneNumber = 2;

    auto configurs = make();
    bool goOn = true;
    Buffer list;
    for (int i = 0; i < 3; ++i) {
        const Buffer r = serverRecord({10, 9, 0, static_cast<std::uint8_t>(i + 1)}, static_cast<std::uint16_t>(6000 + i));
        list.insert(list.end(), r.begin(), r.end());
    }
    ASSERT_TRUE(configurs->handleServerInfo(link.client, serve(message(MsgServerInfo, testing::pack(list))), session,
                                            goOn))
        << (log.empty() ? "" : log.back().toStdString());
    EXPECT_TRUE(configurs->handleServerList(link.client, serve(message(MsgServerList, {'r', 'n', 'd', 0})), session,
                                            goOn));
    EXPECT_TRUE(goOn);

    // Read back through the token: zone 1's servers first, then the three
    // new ones of zone 2, which replace its old one.
    Buffer table(320);
    ASSERT_EQ(module->ReadMemory(token::kMemServerTable, 320, table.data()), 0);
    settings::ZoneItem byNumber;
    byNumber.zoneNumber = 2;
    settings::ServerList read;
    std::string why;
    ASSERT_TRUE(settings::readZoneByNumber(*module, byNumber, read, why)) << why;
    EXPECT_EQ(addressesOf(byNumber, read), (std::vector<std::string>{"10.9.0.1", "10.9.0.2", "10.9.0.3"}));
    EXPECT_EQ(read[0].port(), 6000);
    EXPECT_EQ(read[2].port(), 6002);
    settings::ZoneItem other;
    other.zoneNumber = 1;
    ASSERT_TRUE(settings::readZoneByNumber(*module, other, read, why)) << why;
    EXPECT_EQ(addressesOf(other, read), (std::vector<std::string>{"10.5.0.1", "10.5.0.2"}));
    EXPECT_EQ(read[0].port(), 5000);

    EXPECT_EQ(table[0], 1);
    EXPECT_EQ(table[20], '1');
    for (int i = 2; i < 5; ++i) EXPECT_EQ(table[static_cast<std::size_t>(20 * i)], 2) << i;
    EXPECT_EQ(table[20 * 5 + 4], 0) << "nothing behind the new entries";

    // Bit 7 of zone 2's flags is set, zone 1's flags stay as they were.
    Buffer zonesAfter(224);
    ASSERT_EQ(module->ReadFreeMemory(token::kMemZoneTable, 224, zonesAfter.data()), 0);
    EXPECT_EQ(zonesAfter[32 + 31], 0x81);
    EXPECT_EQ(zonesAfter[31], 0x01);
    Buffer expectedZones = zones;
    expectedZones[32 + 31] = 0x81;
    EXPECT_EQ(zonesAfter, expectedZones);

    // Any other order clears the bit again ("rnd" in lower case set it).
    EXPECT_TRUE(configurs->handleServerList(link.client, serve(message(MsgServerList, {'S', 'E', 'Q'})), session,
                                            goOn));
    ASSERT_EQ(module->ReadFreeMemory(token::kMemZoneTable, 224, zonesAfter.data()), 0);
    EXPECT_EQ(zonesAfter, zones);
}

}  // namespace
}  // namespace corvan::client
