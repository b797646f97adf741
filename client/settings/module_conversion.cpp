#include "client/settings/module_conversion.h"

#include <cstring>
#include <string>

#include "client/settings/network_records.h"
#include "common/common_tools.h"

namespace corvan::client::settings {

namespace {

ServerEntryV3 v3At(const ServerTableV3Bytes& table, int i) {
    ServerEntryV3 e;
    std::memcpy(e.bytes.data(), table.data() + i * ServerEntryV3::kSize, ServerEntryV3::kSize);
    return e;
}

ServerEntry serverAt(const ServerTableBytes& table, int i) {
    ServerEntry e;
    std::memcpy(e.bytes.data(), table.data() + i * ServerEntry::kSize, ServerEntry::kSize);
    return e;
}

}  // namespace

ServerTableV3Bytes emptyServerTableV3() {
    ServerTableV3Bytes table{};
    const ServerEntryV3 empty = ServerEntryV3::empty();
    for (int i = 0; i < kServersPerTable; ++i)
        std::memcpy(table.data() + i * ServerEntryV3::kSize, empty.bytes.data(), ServerEntryV3::kSize);
    return table;
}

std::optional<Version4Tables> convert3To4(const ServerTableV3Bytes& v3, std::string_view productName) {
    Version4Tables out;
    bool counted = false;
    int nextZone = 0;  // the lowest zone index still open for a new zone
    for (int l = 0; l < kServersPerTable; ++l) {
        const ServerEntryV3 old = v3At(v3, l);
        const auto address = parseDottedAddress(old.addressText());
        if (!address || !isAddressInUse(*address)) continue;
        counted = true;
        const int m = old.zoneIndex();
        if (m != ServerEntryV3::kNoZone && m >= nextZone) {
            ZoneEntryWriter zone(out.zones.data() + m * ZoneEntry::kSize);
            zone.setNumber(static_cast<std::uint8_t>(m + 1));
            zone.setName(std::string(productName) + " Zone" + std::to_string(m + 1));
            zone.setUserId(old.userId());
            std::uint8_t flags = 0;
            if (!(old.flags() & ServerEntryV3::kFlagTableOrder)) flags |= ZoneEntry::kFlagRandomOrder;
            if (!(old.flags() & ServerEntryV3::kFlagZoneNotActive)) flags |= ZoneEntry::kFlagActive;
            zone.setFlags(flags);
            nextZone = m + 1;
        }
        ServerEntry server;
        server.setZone(static_cast<std::uint8_t>(m + 1));
        server.setAddress(*address);
        server.setPort(old.port());
        server.setServerPort(kConvertedServerPort);
        server.setWord(old.word28());
        server.setDisabled(old.flags() & ServerEntryV3::kFlagDisabled);
        std::memcpy(out.servers.data() + l * ServerEntry::kSize, server.bytes.data(), ServerEntry::kSize);
    }
    if (!counted) return std::nullopt;
    return out;
}

ServerTableV3Bytes convert4To3(const ZoneTableBytes& zones, const ServerTableBytes& servers) {
    ServerTableV3Bytes out = emptyServerTableV3();
    int k = 0;
    for (int z = 0; z < kZonesPerTable; ++z) {
        const ZoneEntry zone(zones.data() + z * ZoneEntry::kSize);
        if (zone.userId() <= kHighestSkippedUserId) continue;
        for (int s = 0; s < kServersPerTable; ++s) {
            const ServerEntry server = serverAt(servers, s);
            // A server's zone byte names one zone only, so at most sixteen
            // entries come out.
            if (!serverInZone(server, z + 1) || k >= kServersPerTable) continue;
            // The zone's index is its number less one in a well-formed table.
            std::uint8_t flags = static_cast<std::uint8_t>(z << ServerEntryV3::kZoneIndexShift);
            if (!(zone.flags() & ZoneEntry::kFlagRandomOrder)) flags |= ServerEntryV3::kFlagTableOrder;
            if (!(zone.flags() & ZoneEntry::kFlagActive)) flags |= ServerEntryV3::kFlagZoneNotActive;
            if (server.bytes[ServerEntry::kDisabledOffset] == 1) flags |= ServerEntryV3::kFlagDisabled;
            ServerEntryV3 entry = ServerEntryV3::empty();
            entry.setFlags(flags);
            entry.setUserId(zone.userId());
            entry.setAddressText(common::dottedQuadText(server.address()));
            entry.setPort(server.port());
            entry.setWord28(server.word());
            entry.setWord30(ServerEntryV3::kWrittenWord30);
            std::memcpy(out.data() + k * ServerEntryV3::kSize, entry.bytes.data(), ServerEntryV3::kSize);
            ++k;
        }
    }
    return out;
}

}  // namespace corvan::client::settings
