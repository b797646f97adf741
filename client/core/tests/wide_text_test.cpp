// wideToMultiByte against known bytes of each code page: bad arguments,
// conversions that fail, and characters of more than one byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/core/wide_text.h"
#include "testsupport/private_instance.h"

namespace corvan::client {
namespace {

constexpr char16_t kLoneSurrogate[] = {u'a', 0xD800, u'z', 0};

TEST(WideToMultiByte, ConvertsIntoTheCodePageOrFailsWithAnEmptyText) {
    corvan::testing::ScopedEnv ansi("CORVAN_ANSI_CODEPAGE", "WINDOWS-1251");
    const struct {
        const char* what;
        const char16_t* src;
        int bytes;
        unsigned codePage;
        bool converts;
        std::string text;  // what dst holds afterwards
    } cases[] = {
        {"ASCII", u"corvan-client", 64, kCodePageUtf8, true, "corvan-client"},
        {"empty text into one byte", u"", 1, kCodePageUtf8, true, ""},
        {"UTF-8 two-byte characters, NUL in the last byte", u"Grüße", 8, kCodePageUtf8, true,
         "Gr\xC3\xBC\xC3\x9F" "e"},
        {"UTF-8 one byte short", u"Grüße", 7, kCodePageUtf8, false, ""},
        {"UTF-8 surrogate pair", u"a\U0001F600", 6, kCodePageUtf8, true, "a\xF0\x9F\x98\x80"},
        {"UTF-8 four bytes past the room", u"a\U0001F600", 5, kCodePageUtf8, false, ""},
        {"UTF-8 lone surrogate", kLoneSurrogate, 8, kCodePageUtf8, true, "a\xEF\xBF\xBDz"},
        {"windows-1252 single bytes", u"Grüße €", 64, 1252, true, "Gr\xFC\xDF" "e \x80"},
        {"windows-1252 lacks Cyrillic", u"Жук", 64, 1252, true, "???"},
        {"windows-1252 lone surrogate", kLoneSurrogate, 64, 1252, true, "a?z"},
        {"Shift-JIS double bytes", u"日本", 5, 932, true, "\x93\xFA\x96\x7B"},
        {"Shift-JIS character past the room, not half of it", u"a日", 3, 932, false, ""},
        {"the NUL has no room", u"abc", 3, kCodePageUtf8, false, ""},
        {"unknown code page", u"abc", 64, 12345, false, ""},
        {"the ANSI code page is the setting", u"Жук", 64, kCodePageAnsi, true, "\xC6\xF3\xEA"},
        {"the thread's ANSI code page too", u"Жук", 64, kCodePageThreadAnsi, true, "\xC6\xF3\xEA"},
    };
    for (const auto& c : cases) {
        char dst[64];
        std::memset(dst, 'x', sizeof dst);
        char* result = wideToMultiByte(dst, c.src, c.bytes, c.codePage);
        EXPECT_EQ(result, c.converts ? dst : nullptr) << c.what;
        EXPECT_EQ(std::string(dst, ::strnlen(dst, sizeof dst)), c.text) << c.what;
        // Nothing written past the bytes given.
        for (std::size_t i = static_cast<std::size_t>(c.bytes); i < sizeof dst; ++i)
            ASSERT_EQ(dst[i], 'x') << c.what << " byte " << i;
    }
}

TEST(WideToMultiByte, BadArgumentsGiveNullAndLeaveTheBufferAlone) {
    char dst[8];
    const struct {
        const char* what;
        char* dst;
        const char16_t* src;
        int bytes;
    } cases[] = {
        {"no buffer", nullptr, u"abc", 8},
        {"no text", dst, nullptr, 8},
        {"no room", dst, u"abc", 0},
        {"negative room", dst, u"abc", -4},
    };
    for (const auto& c : cases) {
        std::memset(dst, 'x', sizeof dst);
        EXPECT_EQ(wideToMultiByte(c.dst, c.src, c.bytes, kCodePageUtf8), nullptr) << c.what;
        EXPECT_EQ(std::string(dst, sizeof dst), std::string(sizeof dst, 'x')) << c.what;
    }
}

// A malformed configuration file names no ANSI code page: the
// conversion fails instead of throwing.
TEST(WideToMultiByte, AMalformedSettingFailsTheConversion) {
    corvan::testing::TempFolder folder("corvan-wide-text");
    const auto conf = folder.write("corvan.conf", "[general]\nthis line is no setting\n");
    corvan::testing::ScopedEnv file("CORVAN_CONF", conf.c_str());
    corvan::testing::ScopedEnv none("CORVAN_ANSI_CODEPAGE", nullptr);
    char dst[16];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(wideToMultiByte(dst, u"abc", sizeof dst, kCodePageAnsi), nullptr);
    EXPECT_EQ(dst[0], '\0');
}

}  // namespace
}  // namespace corvan::client
