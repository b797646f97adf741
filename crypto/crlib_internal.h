// Pieces of the algorithm library shared between the registry and the
// transforms; not for callers outside the library.
#pragma once

#include "crypto/crlib.h"

namespace corvan::crypto::detail {

// Block length the handle's buffers can carry (the IV buffer and the module's
// block); settings from outside never exceed it.
bool blockLengthAcceptable(const CryptoHandle& h, int32_t value);
// Size of the scratch buffer a digest's final writes into: never smaller
// than the module's own output, whatever the digest length was set to.
int32_t digestScratchSize(const CryptoHandle& h);

void lfsrClock(uint32_t s[4]);
uint8_t keystoreByte(AlgorithmContext& ctx);

// Mode selection, key setting and HMAC key setting, as control kinds 3 and 5
// apply them.
int32_t selectMode(CryptoHandle& h, int32_t mode);
int32_t setBlockKey(CryptoHandle& h, const uint8_t* key, int32_t length);
int32_t setHmacKey(CryptoHandle& h, const uint8_t* key, int32_t length);

// Wipes and frees the handle's cached HMAC pad states.
void releaseHmacPads(CryptoHandle& h);

int32_t transformBlock(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength);
int32_t transformBlockInPlace(CryptoHandle& h, uint8_t* data, int32_t n);
int32_t transformDigest(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength);
int32_t transformStream(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength);
int32_t transformCompression(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength);

}  // namespace corvan::crypto::detail
