// Vesk2 without lookup tables, on GFNI and AVX2: constant time (no memory
// index and no branch depends on key or data), two blocks per 256-bit
// register, one block per 128-bit lane.
//
// S is inversion in GF(2^8) mod 0x11D followed by an affine map. The GFNI
// inversion works mod 0x11B, so the state is carried through the field
// isomorphism T (an 8x8 bit matrix); each round is, per output row, four
// inversions-with-affine-map (gf2p8affineinvqb) whose matrices fold the S
// output map, the D mixing and T together, over row broadcasts made with
// byte shuffles. D's byte placement and the row order are folded into the
// shuffles and into round keys laid out to match. The nibble layer runs as
// its Boolean circuit on whole registers.
//
// Call the block functions only when cpuFeatures().gfni is true; the key
// preparation is plain code. Output equals the table form byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::crypto::vesk2fast {

struct GfniKeys {
    alignas(16) uint8_t enc[15][16];  // what encryption adds after each step
    alignas(16) uint8_t dec[15][16];  // what decryption adds after each step
    alignas(16) uint8_t enc512[15][16];  // encryption, in the one-block layouts
};

// From the round keys RK0..RK14 as column words (byte k of column i in bits
// 31-8k..24-8k), as CVesk2Fast holds them.
void gfniPrepare(const uint32_t roundKeys[15][4], GfniKeys& keys);

void gfniEncryptEcb(const GfniKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
void gfniDecryptEcb(const GfniKeys& keys, const uint8_t* in, uint8_t* out, size_t blocks);
// CBC with the chaining value in `iv` (the last ciphertext block afterwards).
void gfniEncryptCbc(const GfniKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
// The same on AVX-512VL registers, one block at a time with the shortest
// chain per round; call only when cpuFeatures().avx512 is true as well.
void gfniEncryptCbc512(const GfniKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);
void gfniDecryptCbc(const GfniKeys& keys, uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks);

}  // namespace corvan::crypto::vesk2fast
