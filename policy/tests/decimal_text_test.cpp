#include "policy/decimal_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvan::policy {
namespace {

struct U32Case {
    const char* text;
    std::optional<std::uint32_t> value;
};

TEST(DecimalText, Unsigned32) {
    const U32Case cases[] = {
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},  // beyond 32 bits
        {"99999999999999999999999", std::nullopt},
        {"  \t12abc", 12u},  // leading blanks, trailing junk ignored
        {"+7", 7u},
        {"-1", 4294967295u},  // a minus wraps modulo 2^32
        {"-4294967295", 1u},
        {"-4294967296", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"-", std::nullopt},
        {" + 5", std::nullopt},           // the sign must touch the digits
        {"0000000000000000000042", 42u},  // leading zeros do not overflow
    };
    for (const auto& c : cases) EXPECT_EQ(parseDecimalU32(c.text), c.value) << '"' << c.text << '"';
}

struct I32Case {
    const char* text;
    std::optional<std::int32_t> value;
};

TEST(DecimalText, Signed32) {
    const I32Case cases[] = {
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", std::nullopt},
        {" 24/", 24},
        {"-0", 0},
        {"x1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDecimalI32(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace corvan::policy
