// Vesk2 in row-word form: the core functions the token library's secure
// messaging calls (0 = success), and the same computation behind the
// "vesk2" algorithm (crypto/modules.h).
//
// The state is held as four row words: word j holds byte j of each column,
// column 0 in the lowest byte, so the D layer mixes all four columns at once
// with byte-parallel word operations.
#pragma once

#include <cstdint>

namespace corvan::crypto {

// A 256-byte key schedule: the fifteen round keys in row-word form.
struct Vesk2Schedule {
    uint32_t roundKeys[15][4];
    uint32_t unused[4];
};
static_assert(sizeof(Vesk2Schedule) == 256);

// Allocates a zeroed schedule into *schedule. 0, or -1 when schedule is
// null or memory is short.
int vesk2_alloc(Vesk2Schedule** schedule);
// Builds the round keys from a 32-byte key. 0; -1 for a null argument or a
// length other than 32 (the schedule is then left as it was).
int vesk2_set_key(Vesk2Schedule* schedule, const uint8_t* key, int length);
// One 16-byte block; in and out may be the same. 0; -1 for a null argument.
int vesk2_encrypt_block(const Vesk2Schedule* schedule, const uint8_t* in, uint8_t* out);
int vesk2_decrypt_block(const Vesk2Schedule* schedule, const uint8_t* in, uint8_t* out);
// Wipes and frees a schedule; null is accepted. 0.
int vesk2_free(Vesk2Schedule* schedule);

namespace vesk2 {

// The row-word layers, exposed for tests. rows[j] = row j.
void rowsFromBytes(const uint8_t* in, uint32_t rows[4]);
void rowsToBytes(const uint32_t rows[4], uint8_t* out);
void rowDiffuse(uint32_t rows[4]);
void rowDiffuseInverse(uint32_t rows[4]);
void rowNibbleLayer(uint32_t rows[4]);
void rowNibbleLayerInverse(uint32_t rows[4]);

}  // namespace vesk2

}  // namespace corvan::crypto
