#include "client/core/settings/zone_reader.h"

#include <cstdint>
#include <cstring>

#include "common/common_tools.h"

namespace corvan::client::settings {

namespace {

using ZoneTable = std::array<std::uint8_t, token::kZoneTableSize>;
using ServerTable = std::array<std::uint8_t, token::kServerTableSize>;

// The record's leading characters read as a decimal number, as atoi reads
// a text, but never past the record's 20 bytes.
long long leadingNumber(const std::uint8_t* record) {
    std::size_t i = 0;
    auto space = [](std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < ServerEntry::kSize && space(record[i])) ++i;
    bool negative = false;
    if (i < ServerEntry::kSize && (record[i] == '+' || record[i] == '-')) negative = record[i++] == '-';
    long long v = 0;
    for (; i < ServerEntry::kSize && record[i] >= '0' && record[i] <= '9'; ++i) v = v * 10 + (record[i] - '0');
    return negative ? -v : v;
}

void takeZone(const ZoneEntry& entry, ZoneItem& zone) {
    zone.zoneNumber = entry.number();
    zone.userId = entry.userId();
    zone.randomOrder = (entry.flags() & ZoneEntry::kFlagRandomOrder) ? 0 : 1;
    zone.active = (entry.flags() & ZoneEntry::kFlagActive) ? 0 : 1;
    std::memcpy(zone.name.data(), entry.name(), ZoneItem::kNameSize);
    zone.serverCount = 0;
}

// Copies the zone's servers to the front of `servers`; `binaryZone` is the
// zone byte a record may carry instead of the ASCII number.
void takeServers(const ServerTable& table, int zoneNumber, int binaryZone, ZoneItem& zone, ServerList& servers) {
    for (int i = 0; i < kServersPerTable; ++i) {
        ServerEntry e;
        std::memcpy(e.bytes.data(), table.data() + i * ServerEntry::kSize, ServerEntry::kSize);
        if (!common::isValidIp(e.address())) break;
        if (e.disabled()) continue;
        if (leadingNumber(e.bytes.data()) == zoneNumber || e.zone() == binaryZone) {
            servers[static_cast<std::size_t>(zone.serverCount)] = e;
            ++zone.serverCount;
        }
    }
}

// The active flag counts only when a zone was found.
void report(bool found, const ZoneItem& zone, int error, std::string& message) {
    const int active = found && zone.active == 1 ? 1 : 0;
    if (error != 0 || active == 0) message = "[" + std::to_string(active) + "][" + std::to_string(error) + "]";
}

}  // namespace

bool readActiveZone(token::LoginType& login, ZoneItem& zone, ServerList& servers, std::string& message) {
    message.clear();
    ZoneTable zones{};
    ServerTable table{};
    bool found = false;
    int error = login.ReadFreeMemory(token::kMemZoneTable, token::kZoneTableSize, zones.data());
    if (error == 0) {
        for (int i = 0; i < kZonesPerTable && !found; ++i) {
            const ZoneEntry entry(zones.data() + i * ZoneEntry::kSize);
            if (entry.flags() == 0) continue;
            takeZone(entry, zone);
            found = true;
        }
        if (found) {
            error = login.ReadMemory(token::kMemServerTable, token::kServerTableSize, table.data());
            if (error == 0) takeServers(table, zone.zoneNumber, zone.zoneNumber, zone, servers);
        }
    }
    report(found, zone, error, message);
    return found;
}

bool readZoneByNumber(token::LoginType& login, ZoneItem& zone, ServerList& servers, std::string& message) {
    message.clear();
    ZoneTable zones{};
    ServerTable table{};
    bool found = false;
    const bool file = login.GetType() == token::kKindUSF;
    int error = file ? login.ReadMemory(token::kMemServerTable, token::kZoneEntrySize, zones.data())
                     : login.ReadFreeMemory(token::kMemZoneTable, token::kZoneTableSize, zones.data());
    if (error == 0) {
        int position = 0;
        for (int i = 0; i < kZonesPerTable && !found; ++i) {
            const ZoneEntry entry(zones.data() + i * ZoneEntry::kSize);
            if (entry.number() != zone.zoneNumber) continue;
            takeZone(entry, zone);
            position = i;
            found = true;
        }
        if (found) {
            error = login.ReadMemory(file ? token::kMemUsfServerTableRead : token::kMemServerTable,
                                     token::kServerTableSize, table.data());
            if (error == 0) takeServers(table, zone.zoneNumber, position + 1, zone, servers);
        }
    }
    report(found, zone, error, message);
    return found;
}

}  // namespace corvan::client::settings
