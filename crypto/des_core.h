// DES (FIPS 46-3): key schedule and single-block encryption and decryption.
//
// Blocks and keys are bytes in order, the first byte holding the most
// significant bits. The least significant bit of every key byte (the parity
// bit) is ignored. `in` and `out` may be the same block.
#pragma once

#include <cstdint>

namespace corvan::crypto {

// The 16 round subkeys, two words per round. Each word holds four of the
// round's eight 6-bit S-box inputs in the arrangement the round function
// reads (see des_core.cpp). An all-zero schedule is the schedule of the
// all-zero key.
struct DesKeySchedule {
    uint32_t subkeys[32];
};

void des_set_key(DesKeySchedule& schedule, const uint8_t key[8]);
void des_encrypt_block(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]);
void des_decrypt_block(const DesKeySchedule& schedule, const uint8_t in[8], uint8_t out[8]);

}  // namespace corvan::crypto
