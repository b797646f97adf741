#include "policy/policy_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvan::policy {
namespace {

struct EndCase {
    std::uint16_t kind;
    const char* text;
    const char* expected;
};

TEST(PolicyTextTest, EndPointDisplayTextByKind) {
    const EndCase cases[] = {
        {0, "UseRs:AnY", "Any User"},
        {0, "users:any", "users:any"},  // the comparison is exact
        {0, "USERS:ANY", "USERS:ANY"},
        {0, "Me", "Me"},
        {1, "staff", "staff"},
        {2, "3232235777", "192.168.1.1"},
        {2, "167772161", "10.0.0.1"},
        {2, "4294967295", "255.255.255.255"},
        {2, "abc", "0.0.0.0"},
        {2, "", "0.0.0.0"},
        {2, "4294967297", "0.0.0.1"},  // only the low 32 bits count
        {2, " 167772161 ", "10.0.0.1"},
        {3, "3232235777-3232235876", "192.168.1.1-192.168.1.100"},
        {3, "167772160/8", "10.0.0.0/8"},
        {3, "167772160/08", "10.0.0.0/08"},  // the prefix is shown as stored
        {3, "167772160-", "10.0.0.0-0.0.0.0"},
        {3, "1-2-3", "0.0.0.1-0.0.0.2"},
        {3, "1-2/3", "0.0.0.1-0.0.0.0"},  // "-" wins over "/"
        {3, "167772160", "167772160"},
        {4, "whatever", "Any"},
        {4, "", "Any"},
        {5, "3232235777", "3232235777"},
        {9, "UseRs:AnY", "UseRs:AnY"},
    };
    const PolicyWizardCommon common;
    for (const auto& c : cases) {
        EXPECT_EQ(common.endPointDisplayText(c.text, c.kind), c.expected) << c.kind << " " << c.text;
    }
}

TEST(PolicyTextTest, EndPointValueTextByKind) {
    const EndCase cases[] = {
        {2, "3232235777", "3232235777"},
        {2, "a-b-c", "a-b-c"},
        {3, "1-2", "1-2"},
        {3, "1-2-3", "1-2"},
        {3, "1-", "1-"},
        {3, "1/24/7", "1/24"},
        {3, "1-2/3", "1-2/3"},
        {3, "1/2-3", "1/2-3"},  // "-" is looked for first: parts "1/2", "3"
        {3, "12345", "12345"},
        {4, "3232235777", ""},
        {0, "UseRs:AnY", "UseRs:AnY"},
        {1, "a-b-c", "a-b-c"},
        {5, "x/y/z", "x/y/z"},
    };
    const PolicyWizardCommon common;
    for (const auto& c : cases) {
        EXPECT_EQ(common.endPointValueText(c.text, c.kind), c.expected) << c.kind << " " << c.text;
    }
}

TEST(PolicyTextTest, TypeAndStatusTexts) {
    const PolicyWizardCommon common;
    EXPECT_EQ(common.policyTypeText(3), "Firewall");
    for (std::uint16_t t : {0, 1, 2, 4, 0xFFFF}) EXPECT_EQ(common.policyTypeText(t), "Tunnel") << t;
    EXPECT_EQ(common.statusText(1), "Enable");
    for (std::uint8_t e : {0, 2, 0xFF}) EXPECT_EQ(common.statusText(e), "Disable") << int(e);
}

TEST(PolicyTextTest, ServiceDisplayNames) {
    const struct {
        const char* service;
        const char* expected;
    } cases[] = {
        {"", "ANY"},
        {":", "ANY"},
        {"ANY:80", "ANY"},
        {" any ", "ANY"},
        {"ICMP", "ICMP"},
        {"icmp:7", "ICMP"},
        {"TCP:22", "SSH"},
        {"TCP:53", "DNS"},
        {"TCP:80", "HTTP"},
        {"TCP:443", "HTTPS"},
        {" tcp : 443 ", "HTTPS"},
        {"TCP:1433", "MS-SQL"},
        {"TCP:3389", "RDP"},
        {"TCP:5900", "VNC"},
        {"UDP:514", "SYSLOG"},
        {"udp:514:extra", "SYSLOG"},
        {"UDP:53", "UDP:53"},
        {"TCP:514", "TCP:514"},
        {"UDP:80", "UDP:80"},
        {"TCP", "TCP"},
        {"TCP:", "TCP:"},
        {"TCP:http", "TCP:http"},
        {"TCP:8080", "TCP:8080"},
        {"GRE:0", "GRE:0"},
    };
    const PolicyWizardCommon common;
    for (const auto& c : cases) EXPECT_EQ(common.serviceDisplayName(c.service), c.expected) << c.service;
}

TEST(PolicyTextTest, PrefixToMask) {
    const struct {
        const char* prefix;
        const char* mask;
    } cases[] = {
        {"0", "0.0.0.0"},          {"1", "128.0.0.0"},         {"8", "255.0.0.0"},
        {"9", "255.128.0.0"},      {"17", "255.255.128.0"},    {"24", "255.255.255.0"},
        {"31", "255.255.255.254"}, {"32", "255.255.255.255"},  {"33", "255.255.255.255"},
        {"-1", "255.255.255.255"}, {"abc", "255.255.255.255"}, {"", "255.255.255.255"},
        {"8x", "255.255.255.255"}, {"08", "255.0.0.0"},        {" 8 ", "255.0.0.0"},
    };
    const PolicyWizardCommon common;
    for (const auto& c : cases) EXPECT_EQ(common.prefixToMask(c.prefix), c.mask) << c.prefix;
}

// Every mask, parsed by the C library, has exactly the first n bits set.
TEST(PolicyTextTest, PrefixMasksAgreeWithInetPton) {
    const PolicyWizardCommon common;
    for (int n = 0; n <= 31; ++n) {
        const std::string mask = common.prefixToMask(std::to_string(n));
        in_addr parsed{};
        ASSERT_EQ(inet_pton(AF_INET, mask.c_str(), &parsed), 1) << mask;
        const std::uint32_t expected = n == 0 ? 0u : ~0u << (32 - n);
        EXPECT_EQ(ntohl(parsed.s_addr), expected) << n;
    }
}

TEST(PolicyTextTest, SubnetChecks) {
    const struct {
        const char* address;
        const char* prefix;
        bool valid;
    } cases[] = {
        {"10.0.0.0", "8", true},          {"10.0.0.1", "8", false},        {"10.0.0.0", "32", false},
        {"10.0.0.0", "0", false},         {"0.0.0.0", "1", true},          {"192.168.1.0", "24", true},
        {"192.168.1.128", "25", true},    {"192.168.1.128", "24", false},  {"192.168.1.2", "31", true},
        {"192.168.1.3", "31", false},     {"255.255.255.255", "31", true}, {"255.255.255.255", "1", true},
        {"255.255.255.255", "32", false}, {"255.255.255.255", "0", false}, {"128.0.0.0", "1", true},
        {"10.0.0.0", "08", true},         {"10.0.0.1", "08", false},  // a leading zero must not turn the mask
                                                                      // into all ones
        {"10.0.0.1", " 8", false},        {"10.0.0.0", "x", false},        {"10.0.0.0", "", false},
        {"10.0.0", "8", false},           {"256.0.0.0", "8", false},       {"10.0.0.0.", "8", false},
        {" 10.0.0.0", "8", false},
    };
    const PolicyWizardCommon common;
    for (const auto& c : cases) {
        EXPECT_EQ(common.isValidSubnet(c.address, c.prefix), c.valid) << c.address << "/" << c.prefix;
    }
}

TEST(PolicyTextTest, FillEndTypePairsAppendsInOrder) {
    const PolicyWizardCommon common;
    const std::vector<EndTypePair> allowed = {{0, 0}, {0, 2}, {0, 3}, {2, 0}, {2, 2},
                                              {2, 3}, {3, 0}, {3, 2}, {3, 3}};
    const std::vector<EndTypePair> anyNetwork = {{0, 4}, {2, 4}, {3, 4}, {4, 0}, {4, 2}, {4, 3}, {4, 4}};

    std::vector<EndTypePair> first = {{5, 5}};
    common.fillEndTypePairs(first);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.front(), (EndTypePair{5, 5}));
    EXPECT_EQ(std::vector<EndTypePair>(first.begin() + 1, first.end()), allowed);

    std::vector<EndTypePair> a, b;
    common.fillEndTypePairs(a, &b);
    EXPECT_EQ(a, allowed);
    EXPECT_EQ(b, anyNetwork);
    EXPECT_EQ(EndTypePair{}, (EndTypePair{0, 0}));
}

TEST(PolicyTextTest, WideCharsPassThroughTheCodePage) {
    const PolicyWizardCommon common;
    const struct {
        const char* text;
        std::u16string expected;
    } cases[] = {
        {"", u""},
        {"TCP:80", u"TCP:80"},
        {"caf\xC3\xA9", u"caf\u00E9"},  // é is in windows-1252
        {"\xE2\x82\xAC"
         "5",
         u"\u20AC"
         "5"},                           // so is the euro sign (0x80)
        {"\xCE\xA9", u"?"},              // omega is not
        {"a\xF0\x9F\x98\x80z", u"a?z"},  // nor is anything beyond the BMP
        {"a\xFFz", u"a?z"},              // a malformed byte
        {"\xC3", u"?"},                  // a cut sequence
    };
    for (const auto& c : cases) EXPECT_EQ(common.toWideChars(c.text), c.expected) << c.text;
}

TEST(PolicyTextTest, CodePageIsASetting) {
    const PolicyWizardCommon latin1("ISO-8859-1");
    EXPECT_EQ(latin1.toWideChars("\xE2\x82\xAC"), u"?");  // no euro sign in Latin-1
    EXPECT_EQ(latin1.toWideChars("caf\xC3\xA9"), u"caf\u00E9");
    const PolicyWizardCommon greek("WINDOWS-1253");
    EXPECT_EQ(greek.toWideChars("\xCE\xA9"), u"\u03A9");
    EXPECT_THROW(PolicyWizardCommon("no-such-code-page"), std::invalid_argument);
}

TEST(PolicyTextTest, CharsToQStringStopsAtTheWidth) {
    // A full field with no NUL, alone on the heap: a read past it would be
    // caught by the address sanitizer.
    auto field = std::make_unique<char[]>(10);
    std::memcpy(field.get(), "ABCDEFGHIJ", 10);
    EXPECT_EQ(charsToQString(field.get(), 10), "ABCDEFGHIJ");
    EXPECT_EQ(charsToQString(field.get(), 4), "ABCD");

    const struct {
        const char* bytes;
        int width;
        const char* expected;
    } cases[] = {
        {"web\0junk", 10, "web"},
        {"", 10, ""},
        {"abc", 0, ""},
        {"abc", -5, ""},
        {"caf\xC3\xA9", 5, "caf\xC3\xA9"},
        {"caf\xC3\xA9", 4, "caf\xEF\xBF\xBD"},  // the width cuts the sequence
        {"a\xE9z", 3,
         "a\xEF\xBF\xBD"
         "z"},                                                        // a windows-1252 byte is no UTF-8
        {"\xED\xA0\x80", 3, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xC0\x80", 2, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an overlong NUL
    };
    for (const auto& c : cases) EXPECT_EQ(charsToQString(c.bytes, c.width), c.expected) << c.bytes;
    EXPECT_EQ(charsToQString(nullptr, 10), "");

    char name[10] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
    EXPECT_EQ(charsToQString(name), "ABCDEFGHIJ");
}

TEST(PolicyTextTest, ReadDecimalInt) {
    const struct {
        const char* text;
        std::optional<std::int32_t> value;
    } cases[] = {
        {"0", 0},
        {"08", 8},
        {" 31 ", 31},
        {"+7", 7},
        {"-3", -3},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {" ", std::nullopt},
        {"-", std::nullopt},
        {"8x", std::nullopt},
        {"x8", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readDecimalInt(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace corvan::policy
