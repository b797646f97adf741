// Builders of zone and server records for the zone-reader tests.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "client/core/settings/zone_reader.h"

namespace corvan::client::settings::testing_support {

using Bytes = std::vector<std::uint8_t>;

// One 32-byte zone record.
inline Bytes zone(std::uint8_t number, const std::string& name, std::int32_t userId, std::uint8_t flags) {
    Bytes r(32, 0);
    r[0] = number;
    std::memcpy(r.data() + 1, name.data(), std::min<std::size_t>(name.size(), 26));
    const auto u = static_cast<std::uint32_t>(userId);
    for (int i = 0; i < 4; ++i) r[27 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(u >> (8 * i));
    r[31] = flags;
    return r;
}

// The 224-byte table with these records first, the rest zero.
inline Bytes zoneTable(std::initializer_list<Bytes> records) {
    Bytes t;
    for (const auto& r : records) t.insert(t.end(), r.begin(), r.end());
    t.resize(224, 0);
    return t;
}

// One 20-byte server record: zone byte, dotted address, port, disabled byte.
inline Bytes server(std::uint8_t zoneByte, const std::string& dotted, std::uint16_t port = 0,
                    std::uint8_t disabled = 0) {
    Bytes r(20, 0);
    r[0] = zoneByte;
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    std::memcpy(r.data() + 4, &a.s_addr, 4);
    r[8] = static_cast<std::uint8_t>(port);
    r[9] = static_cast<std::uint8_t>(port >> 8);
    r[14] = disabled;
    return r;
}

// A record whose second byte is a character too.
inline Bytes serverWithTail(std::uint8_t zoneByte, std::uint8_t next, const std::string& dotted) {
    Bytes r = server(zoneByte, dotted);
    r[1] = next;
    return r;
}

// The 320-byte table with these records first, the rest zero.
inline Bytes serverTable(const std::vector<Bytes>& records) {
    Bytes t;
    for (const auto& r : records) t.insert(t.end(), r.begin(), r.end());
    t.resize(320, 0);
    return t;
}

// The dotted addresses of the servers a reader took.
inline std::vector<std::string> addressesOf(const ZoneItem& zone, const ServerList& servers) {
    std::vector<std::string> out;
    for (int i = 0; i < zone.serverCount && i < kServersPerTable; ++i) {
        in_addr a{};
        a.s_addr = servers[static_cast<std::size_t>(i)].address();
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        out.emplace_back(text);
    }
    return out;
}

}  // namespace corvan::client::settings::testing_support
