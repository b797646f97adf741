#include "token/memory_map.h"

#include <gtest/gtest.h>

#include <optional>

#include "token/login_type.h"
#include "token/login_type_constants.h"

namespace corvan::token {
namespace {

struct PlaceCase {
    int kind;
    MemoryOp op;
    TokenMemoryId id;
    std::optional<MemoryPlace> place;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << "kind " << c.kind << " op " << static_cast<int>(c.op) << " id " << c.id;
}

class MemoryMapTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(MemoryMapTest, PlaceOfIdentifier) {
    const PlaceCase& c = GetParam();
    const auto got = lookupMemory(c.kind, c.op, c.id);
    ASSERT_EQ(got.has_value(), c.place.has_value());
    if (got) {
        EXPECT_EQ(got->file, c.place->file);
        EXPECT_EQ(got->offset, c.place->offset);
    }
}

using O = MemoryOp;
constexpr auto none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Tovi3, MemoryMapTest,
    ::testing::Values(
        // Free memory: file 7.
        PlaceCase{3, O::ReadFree, 448, MemoryPlace{7, 448}},
        PlaceCase{3, O::WriteFree, 448, MemoryPlace{7, 448}},
        // Every zone's record, 0 to 7, and nothing between or past them.
        PlaceCase{3, O::ReadFree, 480, MemoryPlace{7, 480}},
        PlaceCase{3, O::WriteFree, 544, MemoryPlace{7, 544}},
        PlaceCase{3, O::ReadFree, 672, MemoryPlace{7, 672}},
        PlaceCase{3, O::ReadFree, 704, none}, PlaceCase{3, O::ReadFree, 464, none},
        PlaceCase{3, O::ReadFree, 416, none}, PlaceCase{3, O::Read, 480, none},
        PlaceCase{3, O::ReadFree, 3841, MemoryPlace{7, 192}},
        PlaceCase{3, O::ReadFree, 4065, MemoryPlace{7, 704}},
        PlaceCase{3, O::ReadFree, 4096, MemoryPlace{7, 0}},
        PlaceCase{3, O::WriteFree, 4608, MemoryPlace{7, 750}},
        PlaceCase{3, O::WriteFree, 6017, MemoryPlace{7, 2159}}, PlaceCase{3, O::ReadFree, 1812, none},
        PlaceCase{3, O::ReadFree, 1300, none},
        // Protected memory: file 6.
        PlaceCase{3, O::Read, 1300, MemoryPlace{6, 0}}, PlaceCase{3, O::Write, 1800, MemoryPlace{6, 320}},
        PlaceCase{3, O::Read, 1816, MemoryPlace{6, 325}}, PlaceCase{3, O::Write, 5150, MemoryPlace{6, 2000}},
        PlaceCase{3, O::Read, 6622, MemoryPlace{6, 3472}}, PlaceCase{3, O::Read, 1812, none},
        PlaceCase{3, O::Read, 1332, none}, PlaceCase{3, O::Write, 3841, none},
        // Keyed: like protected, plus 1812, without 5150.
        PlaceCase{3, O::ReadWithKey, 1300, MemoryPlace{6, 0}},
        PlaceCase{3, O::WriteWithKey, 1800, MemoryPlace{6, 320}},
        PlaceCase{3, O::ReadWithKey, 1812, MemoryPlace{6, 321}},
        PlaceCase{3, O::WriteWithKey, 1816, MemoryPlace{6, 325}},
        PlaceCase{3, O::ReadWithKey, 6622, MemoryPlace{6, 3472}}, PlaceCase{3, O::ReadWithKey, 5150, none},
        // No-key: files 1 and 5.
        PlaceCase{3, O::ReadNoKey, 0, MemoryPlace{1, 0}},
        PlaceCase{3, O::WriteNoKey, 5150, MemoryPlace{5, 2000}}, PlaceCase{3, O::ReadNoKey, 1300, none}));

INSTANTIATE_TEST_SUITE_P(
    Tovi2, MemoryMapTest,
    ::testing::Values(PlaceCase{2, O::ReadFree, 4096, MemoryPlace{kTovi2FreeSpace, 4096}},
                      PlaceCase{2, O::WriteFree, 480, MemoryPlace{kTovi2FreeSpace, 480}},
                      PlaceCase{2, O::Read, 1300, MemoryPlace{kTovi2ProtectedSpace, 1300}},
                      PlaceCase{2, O::WriteWithKey, 1812, MemoryPlace{kTovi2ProtectedSpace, 1812}},
                      PlaceCase{2, O::ReadNoKey, 0, MemoryPlace{kTovi2NoKeySpace, 0}},
                      PlaceCase{2, O::WriteNoKey, 12345, MemoryPlace{kTovi2NoKeySpace, 12345}}));

INSTANTIATE_TEST_SUITE_P(
    UserSecurityFile, MemoryMapTest,
    ::testing::Values(
        // Free memory ignores the identifier: always the setting area.
        PlaceCase{0, O::ReadFree, 4096, MemoryPlace{0, 688}},
        PlaceCase{0, O::ReadFree, 3841, MemoryPlace{0, 688}},
        PlaceCase{0, O::WriteFree, 4608, MemoryPlace{0, 688}},
        // Reads: 1800 at the flag bytes, else id - 1156.
        PlaceCase{0, O::Read, 1300, MemoryPlace{0, 144}}, PlaceCase{0, O::Read, 1332, MemoryPlace{0, 176}},
        PlaceCase{0, O::Read, 1800, MemoryPlace{0, 656}}, PlaceCase{0, O::Read, 1156, MemoryPlace{0, 0}},
        PlaceCase{0, O::Read, 2103, MemoryPlace{0, 947}}, PlaceCase{0, O::Read, 1155, none},
        PlaceCase{0, O::Read, 2104, none}, PlaceCase{0, O::Read, 5150, none},
        // Writes: the zone is written as 3841 and the servers as 1300.
        PlaceCase{0, O::Write, 3841, MemoryPlace{0, 144}}, PlaceCase{0, O::Write, 1300, MemoryPlace{0, 176}},
        PlaceCase{0, O::Write, 1800, MemoryPlace{0, 656}}, PlaceCase{0, O::Write, 1816, none},
        PlaceCase{0, O::Write, 1332, none}, PlaceCase{0, O::Write, 4096, none},
        // No keyed or no-key memory.
        PlaceCase{0, O::ReadWithKey, 1300, none}, PlaceCase{0, O::WriteWithKey, 1300, none},
        PlaceCase{0, O::ReadNoKey, 0, none}, PlaceCase{0, O::WriteNoKey, 0, none},
        // Kind 1 does not exist.
        PlaceCase{1, O::Read, 1300, none}));

// The constant answers per kind, slot by slot. A dash is an operation that
// does real work (or returns nothing) in that kind.
TEST(LoginTypeConstants, AnswersPerKind) {
    constexpr int W = 1000;  // works
    // clang-format off
    //                          0  1  2  3  4  5       6       7  8  9 10 11 12 13 14 15 16 17 18 19
    const int usf[68]   = {W, W,-1,-1,-1,-1, 0xFFFF, 0xFFFF,-1,-1,-1,-1, W, W, W,-1, W,-1,-1,-1,
    //                         20 21 22 23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 38 39
                              -1,-1,-1,-1, W,-1,-1,-1, W,-1,-1,-1,-1,-1,-1, W,-1,-1,-1,-1,
    //                         40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59
                              -1, W,-1,-1,-1, W, W, W, W,-1,-1,-1,-1, 0,-1,-1, W, W, W, W,
    //                         60 61 62 63 64 65 66 67
                               W, W, W, W, W, W, W, W};
    const int tovi2[68] = {W, W, W, 0, W, W, 0, 0, W, 0, 0, W, W, W, W, W, W, W, W, W,
                           W, 0, W, 0, W, W, 0, 0, W, W, W, W, W, W, W, W, 0, W, 0, 0,
                           0, W, W, W, 0, W, W, 1, 1, W, W, W, W, 2, 0, 0, W, 0, 0, 0,
                           0,-1, W, W, 1, 1,-1,-1};
    const int tovi3[68] = {W, W, 0, 0, 0, 1, W, W, 0, 0, 0, 0, W, W, W, W, W, W, W, W,
                           1, W, 1, W, W, W, W, W, W, W, W, W, W, W, W, W, 0, 0, W, 0,
                           0, W, 0, 0, W, W, W, 1, 1, 1, 1, 0, 1, 3, W, W, W, 0, 0, 0,
                           0,-1, W, W, 1, 1,-1,-1};
    // clang-format on
    const struct {
        int kind;
        const int* expected;
    } kinds[] = {{kKindUSF, usf}, {kKindTovi2, tovi2}, {kKindTovi3, tovi3}};
    for (const auto& k : kinds) {
        for (int slot = 0; slot < kLoginSlotCount; ++slot) {
            const auto got = constantAnswer(k.kind, slot);
            if (k.expected[slot] == W) {
                EXPECT_FALSE(got.has_value()) << "kind " << k.kind << " slot " << slot;
            } else {
                ASSERT_TRUE(got.has_value()) << "kind " << k.kind << " slot " << slot;
                EXPECT_EQ(*got, k.expected[slot]) << "kind " << k.kind << " slot " << slot;
            }
        }
    }
    for (int slot = 0; slot < kLoginSlotCount; ++slot) EXPECT_FALSE(constantAnswer(1, slot).has_value());
}

}  // namespace
}  // namespace corvan::token
