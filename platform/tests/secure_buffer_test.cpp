#include "platform/secure_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace corvan::platform {
namespace {

TEST(SecretString, HoldsCopiesAndMovesItsText) {
    const std::string longText(100, 'x');
    for (const std::string& text : {std::string("short"), longText, std::string()}) {
        SecretString a(text);
        EXPECT_EQ(a, text);
        SecretString b = a;
        EXPECT_EQ(b, text);
        SecretString c = std::move(a);
        EXPECT_EQ(c, text);
        EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from secret is empty
        b = c;
        EXPECT_EQ(b, text);
        c.assign("other");
        EXPECT_EQ(c, "other");
        c = std::move(b);
        EXPECT_EQ(c, text);
        EXPECT_EQ(std::string(c.c_str()), text);
        c.clear();
        EXPECT_TRUE(c.empty());
    }
}

TEST(SecureBuffer, WipesWhatItIsGiven) {
    std::array<unsigned char, 32> key;
    key.fill(0xA5);
    {
        ScopedWipe wipe(key);
    }
    for (unsigned char b : key) EXPECT_EQ(b, 0);

    std::string s = "password";
    char* p = s.data();
    wipeAndClear(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(p[0], '\0');  // the buffer stays with the string (short strings are inside it)

    SecureBytes bytes(64, 0x5A);
    bytes.resize(1000, 1);
    EXPECT_EQ(bytes[0], 0x5A);
    EXPECT_EQ(bytes[999], 1);
}

}  // namespace
}  // namespace corvan::platform
