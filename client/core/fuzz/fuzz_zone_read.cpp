// The zone readers over arbitrary zone and server tables: no read beyond
// the tables, at most 16 servers, and only enabled servers with a usable
// address are taken.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/core/settings/zone_reader.h"
#include "common/common_tools.h"
#include "token/tests/usf_test_support.h"

using namespace corvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kZones = token::kZoneTableSize, kServers = token::kServerTableSize;
    std::uint8_t input[kZones + kServers + 2] = {};
    std::memcpy(input, data, size < sizeof input ? size : sizeof input);
    token::testing::FakeToken t(input[kZones + kServers + 1] & 1 ? token::kKindUSF : token::kKindTovi2);
    token::testing::Bytes zones(input, input + kZones), servers(input + kZones, input + kZones + kServers);
    t.put(token::kTovi2FreeSpace, token::kMemZoneTable, zones);
    t.put(token::kTovi2ProtectedSpace, token::kMemServerTable, servers);
    t.put(token::kTovi2ProtectedSpace, token::kMemUsfServerTableRead, servers);

    for (int reader = 0; reader < 2; ++reader) {
        client::settings::ZoneItem zone;
        zone.zoneNumber = input[kZones + kServers];
        client::settings::ServerList list;
        std::string message;
        const bool found = reader == 0 ? client::settings::readActiveZone(t, zone, list, message)
                                       : client::settings::readZoneByNumber(t, zone, list, message);
        if (!found) continue;
        if (zone.serverCount < 0 || zone.serverCount > client::settings::kServersPerTable) std::abort();
        for (int i = 0; i < zone.serverCount; ++i) {
            const auto& s = list[static_cast<std::size_t>(i)];
            if (s.disabled() || !common::isValidIp(s.address())) std::abort();
        }
    }
    return 0;
}
