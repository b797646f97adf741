// The 416-byte SpyInfo block that follows every MsgAuthRequest: who logs in
// from which machine. Offsets:
//
//   0   32  computer name          104   4  client IPv4 address (s_addr)
//   32  32  user name              108   4  server IPv4 address (s_addr)
//   64  32  user domain            112  17  MAC text "XX-XX-XX-XX-XX-XX"
//   96   6  module serial number   129 156  operating-system version record
//   102  2  zero                   285 128  zero
//                                  413   1  1 on a 64-bit system
//                                  414   2  "0" and its zero
//
// Texts are cut at their width and zero-padded.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "client/core/session/messages.h"

namespace corvan::client {

struct SpyInfoFields {
    std::string computerName;
    std::string userName;
    std::string userDomain;
    std::array<uint8_t, 6> moduleSerial{};
    uint32_t clientAddress = 0;  // network order, as in_addr.s_addr
    uint32_t serverAddress = 0;
    std::string macText;  // empty when no interface was found
    std::array<uint8_t, kOsRecordSize> osRecord{};
    bool is64Bit = false;
};

std::array<uint8_t, kSpyInfoSize> buildSpyInfo(const SpyInfoFields& f);

}  // namespace corvan::client
