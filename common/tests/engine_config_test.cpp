#include "common/engine_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/hex.h"

namespace corvan::common {
namespace {

using corvan::testing::fromHex;

// The whole 192-byte image of a new block, byte for byte.
TEST(EngineConfig, DefaultImage) {
    std::string hex(2 * 192, '0');
    auto put = [&hex](std::size_t offset, const std::string& bytes) {
        hex.replace(2 * offset, bytes.size(), bytes);
    };
    put(18, "e703");       // 999
    put(84, "0000fc0a");   // 10.252.0.0, host order, stored little-endian
    put(88, "0000fcff");   // 255.252.0.0
    put(156, "746f7669");  // "tovi"
    put(172, "746f7669");
    const auto expected = fromHex(hex);

    const EngineConfig config;
    ASSERT_EQ(expected.size(), EngineConfig::size());
    EXPECT_EQ(std::vector<std::uint8_t>(config.data(), config.data() + EngineConfig::size()), expected);
    EXPECT_EQ(config.port(), 999);
    EXPECT_EQ(config.poolNetwork(), 0x0AFC0000u);
    EXPECT_EQ(config.poolMask(), 0xFFFC0000u);
}

TEST(EngineConfig, ConfiguredTextIsCutToItsField) {
    const EngineConfig config("abcdefghijklmnopqrs");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.data() + 156), 16), "abcdefghijklmnop");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.data() + 172), 16), "abcdefghijklmnop");
    EXPECT_EQ(config.data()[188], 0);
    EXPECT_EQ(config.port(), 999);
}

}  // namespace
}  // namespace corvan::common
