// IPv4 address and IP protocol text helpers used by the policy model and
// the module helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvan::common {

// Holds no state; the program keeps one global object and some classes hold
// their own for their lifetime.
class CommonTools {
public:
    // "a.b.c.d" with the value's bytes in decimal, least significant byte
    // first.
    static std::string Dw2Ip(std::uint32_t value);

    // Splits at every "." and reads each part as an unsigned decimal (a part
    // that is no number reads as 0); part i is added times 256^i modulo
    // 2^32, so the first octet of a dotted address lands in the least
    // significant byte. No range check and no failure.
    static std::uint32_t Ip2Dw(std::string_view text);

    // True only for digits and dots with exactly three dots, none leading,
    // trailing or doubled, and four parts of 0 to 255.
    static bool isValidIpText(std::string_view text);

    // The protocol's name ("TCP", "UDP", ...), "Other" for numbers without one.
    static std::string protocolName(int protocol);
};

// The program's one global CommonTools object.
extern CommonTools g_commonTools;

// True when the IPv4 address (network byte order), written as dotted text
// and parsed back, is neither 0 nor 255.255.255.255.
bool isValidIp(std::uint32_t networkOrderAddress);

}  // namespace corvan::common
