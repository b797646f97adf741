#include "tools/braidkit/line_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tools/braidkit/tests/merge_model.h"
#include "tools/braidkit/utf8_check.h"

namespace corvan::braidkit {
namespace {

TEST(LineKey, Table) {
    struct Case {
        const char* what;
        std::string text;
        std::uint64_t key;
    };
    const Case cases[] = {
        {"service line", "42 GetPacket ok\n", 42},
        {"dangling counter at the end of a file", "97 ", 97},
        {"no number", "preventing Buffer over run\n", 0},
        {"empty line", "\n", 0},
        {"empty text", "", 0},
        {"blanks before the number", "  \t12 x\n", 12},
        {"plus sign", "+7 x\n", 7},
        {"minus sign counts as no number", "-5 x\n", 0},
        {"blank between sign and digits", "+ 5\n", 0},
        {"leading zeros", "0007\n", 7},
        {"digits glued to text", "12abc\n", 12},
        {"CR LF", "3\r\n", 3},
        {"carriage return before digits is not a blank", "\r3\n", 0},
        {"2,000,000,000 is an ordinary key", "2000000000 x\n", 2000000000},
        {"above 32 bits", "4294967296\n", 4294967296ULL},
        {"largest 64-bit value", "18446744073709551615\n", 18446744073709551615ULL},
        {"one above saturates", "18446744073709551616\n", 18446744073709551615ULL},
        {"many digits saturate", std::string(60, '9') + "\n", 18446744073709551615ULL},
        {"NUL ends the number",
         std::string("12\0"
                     "34\n",
                     6),
         12},
        {"byte above 0x7f",
         "\xe9"
         "12\n",
         0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lineKey(c.text.data(), c.text.size()), c.key) << c.what;
        EXPECT_EQ(model::key(c.text, c.text.size()), c.key) << "model: " << c.what;
    }
}

TEST(LineKey, ReadsOnlyTheGivenBytes) {
    const std::string text = "123456";
    EXPECT_EQ(lineKey(text.data(), 3), 123u);
    EXPECT_EQ(lineKey(text.data(), 0), 0u);
}

TEST(Utf8Check, Table) {
    struct Case {
        const char* what;
        std::string text;
        bool wellFormed;
    };
    const Case cases[] = {
        {"ASCII", "12 plain text\n", true},
        {"two-byte", "caf\xc3\xa9\n", true},
        {"three-byte", "\xe2\x82\xac 5\n", true},
        {"four-byte", "\xf0\x9f\x98\x80\n", true},
        {"largest code point", "\xf4\x8f\xbf\xbf", true},
        {"windows-1252 e acute", "caf\xe9\n", false},
        {"windows-1252 euro", "\x80 5\n", false},
        {"overlong two-byte", "\xc0\xaf", false},
        {"overlong three-byte", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"line end inside a sequence", "\xc3\n\xa9", false},
        {"cut off at the end", "abc\xe2\x82", false},
        {"stray continuation", "\xa9", false},
    };
    for (const auto& c : cases) {
        Utf8Check whole;
        whole.feed(c.text.data(), c.text.size());
        EXPECT_EQ(whole.finish(), c.wellFormed) << c.what;
        // Byte by byte: sequences split between pieces are carried over.
        Utf8Check pieces;
        for (char ch : c.text) pieces.feed(&ch, 1);
        EXPECT_EQ(pieces.finish(), c.wellFormed) << "in pieces: " << c.what;
    }
}

TEST(Utf8Check, LongAsciiRunThenBadByte) {
    std::string text(1000, 'a');
    text[997] = '\xff';
    Utf8Check check;
    EXPECT_FALSE(check.feed(text.data(), text.size()));
    EXPECT_TRUE(check.bad());
}

}  // namespace
}  // namespace corvan::braidkit
