#include "platform/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvan::platform {
namespace {

TEST(ByteOrder, NumbersAtBytePositions) {
    const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(loadLe16(bytes), 0x0201);
    EXPECT_EQ(loadLe32(bytes), 0x04030201u);
    EXPECT_EQ(loadBe32(bytes), 0x01020304u);

    uint8_t out[4] = {};
    storeLe16(out, 0xBEEF);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xBE);
    storeLe32(out, 0xA1B2C3D4u);
    EXPECT_EQ(loadLe32(out), 0xA1B2C3D4u);
    EXPECT_EQ(out[0], 0xD4);
    storeBe32(out, 0xA1B2C3D4u);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(loadBe32(out), 0xA1B2C3D4u);
}

}  // namespace
}  // namespace corvan::platform
