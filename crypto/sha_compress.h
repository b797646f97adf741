// The SHA-1 and SHA-256 compression functions over runs of 64-byte blocks,
// shared by the digest modules and the little-endian-word SHA-1. Each
// dispatches once per call: the processor's SHA instructions when it has
// them, else the portable code, which stays as the reference in tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::crypto::detail {

// Message words big-endian (FIPS 180-1), or little-endian for the hash
// under the User Security File's key derivation.
enum class Sha1Words { BigEndian, LittleEndian };

void sha1_compress(uint32_t h[5], const uint8_t* data, size_t blocks, Sha1Words words);
void sha1_compress_portable(uint32_t h[5], const uint8_t* data, size_t blocks, Sha1Words words);

void sha256_compress(uint32_t h[8], const uint8_t* data, size_t blocks);
void sha256_compress_portable(uint32_t h[8], const uint8_t* data, size_t blocks);

bool sha_uses_hardware();

}  // namespace corvan::crypto::detail
