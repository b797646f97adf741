// The cryptography of the Tovi2 HID transport: single-block AES-128 with a
// fresh key schedule for every call, the proof and answer keys of the
// challenge exchange, the key a PIN is folded into, and the key stream that
// covers memory read or written with an access key.
//
// Every key here is 16 bytes; blocks are 16 bytes. Schedules and
// intermediate blocks are wiped before the functions return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvan::token {

using Tovi2Block = std::array<uint8_t, 16>;
constexpr size_t kTovi2ChallengeSize = 6;

// E(key, in) and D(key, in); `in` and `out` may be the same block.
void Tovi2AesEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
void Tovi2AesDecrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// b with its first six bytes combined with the challenge by exclusive or.
Tovi2Block Tovi2MixChallenge(const uint8_t block[16], const uint8_t challenge[kTovi2ChallengeSize]);

// The proof a host sends after the challenge exchange: E(S, SK1) with
// S = E(SK1, handshake constant) mixed with the challenge.
Tovi2Block Tovi2Proof(const uint8_t sk1[16], const uint8_t handshake[16],
                      const uint8_t challenge[kTovi2ChallengeSize]);

// The PIN key: the exclusive or over the PIN's 16-byte blocks (the last one
// filled with zero bytes) of E(block, handshake constant). No blocks (an
// empty PIN) give the zero block.
Tovi2Block Tovi2PinKey(const uint8_t* pin, size_t length, const uint8_t handshake[16]);

// Applies the key stream of `key` for memory `address` to `n` bytes in
// place; applying it twice gives the bytes back. The old model runs one
// stream from the start of memory; the new model starts a stream at every
// 64-byte segment, marked with the segment number.
void Tovi2ApplyKeyStream(const uint8_t key[16], const uint8_t handshake[16], uint32_t address, uint8_t* data,
                         size_t n, bool newModel);

}  // namespace corvan::token
