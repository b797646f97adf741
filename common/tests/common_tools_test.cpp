#include "common/common_tools.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace corvan::common {
namespace {

// Dw2Ip and Ip2Dw are inverse for every value; the least significant byte
// is the first part of the text.
TEST(CommonTools, Dw2IpAndIp2Dw) {
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0x00000000u, "0.0.0.0"},    {0xFFFFFFFFu, "255.255.255.255"}, {0x0100A8C0u, "192.168.0.1"},
        {0x0AFC0000u, "0.0.252.10"}, {0x04030201u, "1.2.3.4"},         {0x80000001u, "1.0.0.128"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CommonTools::Dw2Ip(c.value), c.text) << std::hex << c.value;
        EXPECT_EQ(CommonTools::Ip2Dw(c.text), c.value) << c.text;
    }
}

// What Ip2Dw makes of texts that are not dotted addresses.
TEST(CommonTools, Ip2DwOfIrregularText) {
    const struct {
        const char* text;
        std::uint32_t value;
    } cases[] = {
        {"", 0},
        {"7", 7},
        {"1.2", 0x0201},
        {"1.x.3.4", 0x04030001},    // a part that is no number reads as 0
        {"256.0.0.0", 256},         // no range check: carries into the next byte
        {"0.0.0.256", 0},           // ... and out of the word
        {"1.2.3.4.5", 0x04030201},  // a fifth part weighs 2^32, i.e. nothing
        {"..3", 0x030000},
        {"4294967295", 0xFFFFFFFFu},
        {"4294967296.1", 0x100},  // beyond 32 bits is no number
        {"-1.2.3.4", 0x04030200},
        {" 10 .20", 0x140A},
    };
    for (const auto& c : cases) EXPECT_EQ(CommonTools::Ip2Dw(c.text), c.value) << c.text;
}

TEST(CommonTools, IsValidIpText) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"0.0.0.0", true},    {"255.255.255.255", true},
        {"10.1.2.3", true},   {"010.001.0.00", true},
        {"256.1.1.1", false}, {"1.1.1.1000", false},
        {"1.2.3", false},     {"1.2.3.4.5", false},
        {".1.2.3", false},    {"1.2.3.", false},
        {"1..2.3", false},    {"1.2.3.a", false},
        {" 1.2.3.4", false},  {"", false},
        {"1.2.3.-4", false},  {"99999999999.1.1.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CommonTools::isValidIpText(c.text), c.valid) << c.text;
}

TEST(CommonTools, ProtocolNames) {
    const struct {
        int protocol;
        const char* name;
    } cases[] = {
        {0, "ANY"},  {1, "ICMP"},     {6, "TCP"},   {8, "EGP"},     {17, "UDP"},
        {20, "HMP"}, {22, "XNS_IDP"}, {27, "RDP"},  {50, "ESP"},    {51, "AH"},
        {66, "RVD"}, {255, "RAW"},    {2, "Other"}, {256, "Other"}, {-1, "Other"},
    };
    for (const auto& c : cases) EXPECT_EQ(CommonTools::protocolName(c.protocol), c.name) << c.protocol;
}

TEST(CommonTools, IsValidIp) {
    const struct {
        const char* dotted;
        bool valid;
    } cases[] = {
        {"0.0.0.0", false}, {"255.255.255.255", false}, {"10.0.0.1", true},
        {"0.0.0.1", true},  {"255.255.255.254", true},  {"1.0.0.0", true},
    };
    for (const auto& c : cases) {
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.dotted, &a), 1);
        EXPECT_EQ(isValidIp(a.s_addr), c.valid) << c.dotted;
    }
}

}  // namespace
}  // namespace corvan::common
