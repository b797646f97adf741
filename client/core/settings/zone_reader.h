// The active-zone readers: before it connects, the session takes the zone
// to log in to and that zone's servers from the module's network settings.
//
//   readActiveZone    the first zone record whose flags byte is not 0 (any
//                     bit, bit 7 included);
//   readZoneByNumber  the first record carrying the caller's zone number
//                     (a User Security File holds one zone record, read at
//                     memory 1300, and its servers at 1332).
//
// Both fill the zone (number, server count, user ID, active and
// random-order flags, name; the key, key-changed and in-use fields stay as
// they are) and copy the zone's servers whole into the front of `servers`:
// the table is walked in order up to the first address that is no valid
// address (0.0.0.0, 255.255.255.255), disabled records are skipped, and a
// record belongs to the zone when its leading characters read as the zone's
// decimal number (the zone byte written as an ASCII digit) or its zone byte
// is the zone's number in binary (readZoneByNumber: the zone's position in
// the table plus one).
//
// The flags come out inverted, as the session's connection logic expects:
// active is 1 when bit 0 is clear, random-order is 1 when bit 7 is clear
// (it then tries the servers in table order). When a read fails or the
// active flag is 0, `message` is "[active][error]" (the usual active zone,
// flags 0x01, gives "[0][0]"); otherwise it is empty. A failed zone read
// finds nothing; a failed server read keeps the zone with no servers.
#pragma once

#include <array>
#include <string>

#include "client/core/settings/zone_records.h"
#include "token/login_type.h"

namespace corvan::client::settings {

using ServerList = std::array<ServerEntry, kServersPerTable>;

bool readActiveZone(token::LoginType& login, ZoneItem& zone, ServerList& servers, std::string& message);
bool readZoneByNumber(token::LoginType& login, ZoneItem& zone, ServerList& servers, std::string& message);

}  // namespace corvan::client::settings
