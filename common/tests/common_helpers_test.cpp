// The client's shared helpers: protocol numbers, host checks, dotted text,
// hexadecimal text and the kind names, each as a table of cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/common_tools.h"

namespace corvan::common {
namespace {

// Host order from dotted text: the first octet in the high byte.
std::uint32_t host(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return ntohl(a.s_addr);
}

TEST(CommonHelpers, ProtocolNumber) {
    const struct {
        const char* text;
        int number;
        const char* what;
    } cases[] = {
        {"ANY", 0, "first row"},
        {"TCP", 6, "by name"},
        {"XNS_IDP", 22, "by name"},
        {"RAW", 255, "last row"},
        {"tcp", 0, "names compare with case; not a number either"},
        {"47", 47, "a number"},
        {"300", 44, "cut to 8 bits"},
        {"  17abc", 17, "leading number after white space"},
        {"-1", 255, "a negative number wraps"},
        {"", 0, "empty"},
        {"Other", 0, "the fallback name is no row"},
        {"99999999999", 255, "saturates at the int maximum"},
    };
    for (const auto& c : cases) EXPECT_EQ(CommonTools::protocolNumber(c.text), c.number) << c.what;
    // Every name of the table maps back to its number.
    for (int n = 0; n < 256; ++n) {
        const std::string name = CommonTools::protocolName(n);
        if (name != "Other") {
            EXPECT_EQ(CommonTools::protocolNumber(name), n) << name;
        }
    }
}

TEST(CommonHelpers, IpHostCheckText) {
    const struct {
        const char* address;
        const char* text;
    } cases[] = {
        {"10.221.5.255", "Last byte of IP is 255 (Broadcast IP)."},  // the octet rules come first
        {"10.221.5.0", "Last byte of IP is zero."},
        {"10.221.5.1", "Reserved IP range for Security Protocol."},
        {"10.220.0.1", "Reserved IP range for Security Protocol."},
        {"10.223.9.9", "Reserved IP range for Security Protocol."},
        {"10.219.9.9", "OK"},
        {"10.224.9.9", "OK"},
        {"240.1.1.1", "Reserved IP range for multicast."},
        {"224.0.0.1", "Reserved IP range for multicast."},
        {"223.1.1.1", "OK"},
        {"127.0.0.1", "Localhost IP."},
        {"0.1.2.3", "First byte is Zero."},
        {"192.168.1.20", "OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(CommonTools::ipHostCheckText(host(c.address)), c.text) << c.address;
}

TEST(CommonHelpers, IsHostAddress) {
    const struct {
        const char* address;
        bool host;
    } cases[] = {
        {"192.168.1.20", true}, {"192.168.1.0", false}, {"192.168.1.255", false},
        {"0.1.2.3", false},     {"127.0.0.1", true},    {"255.1.1.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isHostAddress(host(c.address)), c.host) << c.address;
}

// Cross-checked against inet_ntop for a spread of values.
TEST(CommonHelpers, DottedQuadTextMatchesInetNtop) {
    for (std::uint64_t v = 0; v <= 0xFFFFFFFFull; v += 0x01010101ull * 7 + 0x3311) {
        in_addr a{};
        a.s_addr = static_cast<std::uint32_t>(v);
        char text[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, &a, text, sizeof text), nullptr);
        EXPECT_EQ(dottedQuadText(a.s_addr), text);
    }
}

TEST(CommonHelpers, BytesToHexMatchesPrintf) {
    std::vector<std::uint8_t> all(256);
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        char two[3];
        std::snprintf(two, sizeof two, "%02X", i);
        expected += two;
    }
    EXPECT_EQ(bytesToHex(all.data(), all.size()), expected);
    EXPECT_EQ(bytesToHex(all.data(), 0), "");
    std::vector<std::uint8_t> back(256, 0xEE);
    EXPECT_TRUE(hexToBytes(expected, back.data(), back.size()));
    EXPECT_EQ(back, all);
}

TEST(CommonHelpers, HexToBytes) {
    const struct {
        const char* text;
        std::vector<std::uint8_t> bytes;
        const char* what;
    } cases[] = {
        {"zz", {0x00}, "no digits read as 0"},
        {"a1Bf", {0xA1, 0xBF}, "both letter cases"},
        {"1g", {0x10}, "one bad digit"},
        {"7", {0x70, 0x00}, "past the end reads as 0"},
        {"", {0x00}, "empty text"},
        {"0102", {0x01}, "only count bytes are taken"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(c.bytes.size(), 0xEE);
        EXPECT_TRUE(hexToBytes(c.text, out.data(), out.size()));
        EXPECT_EQ(out, c.bytes) << c.what;
    }
}

TEST(CommonHelpers, KindNames) {
    const struct {
        int kind;
        const char* login;
        const char* auth;
        const char* config;
    } cases[] = {
        {0, "USF", "PSK", "DNS"},
        {1, "REG", "PKI", "Simple Policy"},
        {2, "2", "PSKPKI", "Advance Policy"},
        {3, "3", "EAP", "Neighbor"},
        {4, "noType", "PSK", "Server Order"},
        {5, "noType", "noType", "Script"},
        {6, "noType", "noType", "Modern Policy"},
        {7, "noType", "noType", "No value"},
        {-1, "noType", "noType", "No value"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(loginKindName(c.kind), c.login) << c.kind;
        EXPECT_STREQ(authKindName(c.kind), c.auth) << c.kind;
        EXPECT_STREQ(configKindName(c.kind), c.config) << c.kind;
    }
}

TEST(CommonHelpers, SixtyFourBitMachinesAreThoseTheSystemInformationNames) {
    struct Case {
        const char* machine;
        bool is64;
    } cases[] = {{"x86_64", true}, {"ia64", true},  {"alpha", true}, {"aarch64", false},
                 {"i686", false},  {"armv7l", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is64BitMachine(c.machine), c.is64) << c.machine;
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    EXPECT_EQ(is64BitSystem(), is64BitMachine(name.machine));
}

}  // namespace
}  // namespace corvan::common
