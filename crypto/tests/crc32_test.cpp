#include "crypto/crc32.h"

#include <gtest/gtest.h>

#include <numeric>

#include "crypto/tests/bytes_util.h"

namespace corvan::crypto {
namespace {

using testutil::Bytes;
using testutil::fromText;

// Expected values are Python's zlib.crc32 of the same bytes XOR 0xFFFFFFFF:
// the stored form keeps the register without the final inversion.
TEST(Crc32, KnownAnswersAreTheComplementOfZlib) {
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);
    const struct {
        Bytes data;
        std::uint32_t expected;
    } cases[] = {
        {{}, 0xFFFFFFFFu},
        {fromText("123456789"), 0x340BC6D9u},
        {fromText("The quick brown fox jumps over the lazy dog"), 0xBEB05CC6u},
        {all, 0xD6FA738Cu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc32(c.data), c.expected) << testutil::toHex(c.data);
    }
}

TEST(Crc32, RunningRegisterContinuesAcrossCalls) {
    const Bytes data = testutil::patternBytes(1000, 7);
    for (std::size_t split : {0u, 1u, 3u, 500u, 999u, 1000u}) {
        const std::uint32_t reg = crc32_update(kCrc32Start, data.data(), split);
        EXPECT_EQ(crc32_update(reg, data.data() + split, data.size() - split), crc32(data)) << split;
    }
}

}  // namespace
}  // namespace corvan::crypto
