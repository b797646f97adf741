// Vesk2's column mixing (the twenty steps of the D layer) and its inverse
// on one column, at compile time, for the table and the GFNI forms.
#pragma once

#include <cstdint>

namespace corvan::crypto::vesk2fast {

struct Column {
    uint8_t b0, b1, b2, b3;
};

constexpr uint8_t rotl1(uint8_t x) {
    return static_cast<uint8_t>((x << 1) | (x >> 7));
}
constexpr uint8_t rotr1(uint8_t x) {
    return static_cast<uint8_t>((x >> 1) | (x << 7));
}
constexpr uint8_t lsb7(uint8_t x) {
    return static_cast<uint8_t>(x ^ (x >> 7));
}

// The twenty mixing steps of D on one column.
constexpr Column mix(Column c) {
    uint8_t b0 = c.b0, b1 = c.b1, b2 = c.b2, b3 = c.b3;
    b3 ^= b0, b2 ^= b0, b1 ^= b2, b0 ^= b3, b3 ^= b1;
    b0 = rotl1(b0), b1 = rotl1(b1), b2 = lsb7(b2), b3 = lsb7(b3);
    b0 ^= b3, b2 ^= b0, b1 ^= b2;
    b0 = lsb7(b0), b1 = lsb7(b1), b2 = rotl1(b2), b3 = rotl1(b3);
    b0 ^= b2, b3 ^= b0, b2 ^= b1, b1 ^= b3;
    return {b0, b1, b2, b3};
}

// The twenty steps undone, in reverse order.
constexpr Column unmix(Column c) {
    uint8_t b0 = c.b0, b1 = c.b1, b2 = c.b2, b3 = c.b3;
    b1 ^= b3, b2 ^= b1, b3 ^= b0, b0 ^= b2;
    b0 = lsb7(b0), b1 = lsb7(b1), b2 = rotr1(b2), b3 = rotr1(b3);
    b1 ^= b2, b2 ^= b0, b0 ^= b3;
    b0 = rotr1(b0), b1 = rotr1(b1), b2 = lsb7(b2), b3 = lsb7(b3);
    b3 ^= b1, b0 ^= b3, b1 ^= b2, b2 ^= b0, b3 ^= b0;
    return {b0, b1, b2, b3};
}

constexpr Column single(int k, uint8_t v) {
    Column c{0, 0, 0, 0};
    (k == 0 ? c.b0 : k == 1 ? c.b1 : k == 2 ? c.b2 : c.b3) = v;
    return c;
}

// Byte k of a column.
constexpr uint8_t byteOf(const Column& c, int k) {
    return k == 0 ? c.b0 : k == 1 ? c.b1 : k == 2 ? c.b2 : c.b3;
}

}  // namespace corvan::crypto::vesk2fast
