// Callbacks of the built-in algorithm modules, as crlib_add_static_algorithms
// puts them into the descriptors. Each returns 1 for success.
#pragma once

#include "crypto/crlib.h"

namespace corvan::crypto {

// "des"
int32_t des_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length);
int32_t des_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t des_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t des_module_create(AlgorithmContext* ctx);
int32_t des_module_destroy(AlgorithmContext* ctx);

// "3des"
int32_t tdes_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length);
int32_t tdes_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t tdes_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t tdes_module_create(AlgorithmContext* ctx);
int32_t tdes_module_destroy(AlgorithmContext* ctx);

// "aes" and "aes256"
int32_t aes_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length);
int32_t aes_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t aes_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t aes_module_create(AlgorithmContext* ctx);
int32_t aes_module_destroy(AlgorithmContext* ctx);

// "md5", "sha1", "sha256": init, update, final, create state, destroy state.
// The state pointer lives in the context's ivBuffer field.
int32_t md5_module_init(AlgorithmContext* ctx);
int32_t md5_module_update(AlgorithmContext* ctx, const uint8_t* data, int32_t length);
int32_t md5_module_final(AlgorithmContext* ctx, uint8_t* out);
int32_t md5_module_create(AlgorithmContext* ctx);
int32_t md5_module_destroy(AlgorithmContext* ctx);

int32_t sha1_module_init(AlgorithmContext* ctx);
int32_t sha1_module_update(AlgorithmContext* ctx, const uint8_t* data, int32_t length);
int32_t sha1_module_final(AlgorithmContext* ctx, uint8_t* out);
int32_t sha1_module_create(AlgorithmContext* ctx);
int32_t sha1_module_destroy(AlgorithmContext* ctx);

int32_t sha256_module_init(AlgorithmContext* ctx);
int32_t sha256_module_update(AlgorithmContext* ctx, const uint8_t* data, int32_t length);
int32_t sha256_module_final(AlgorithmContext* ctx, uint8_t* out);
int32_t sha256_module_create(AlgorithmContext* ctx);
int32_t sha256_module_destroy(AlgorithmContext* ctx);

// "vesk", "vesk2", "vesk2fast" follow the block-cipher slot order:
// set key, encrypt, decrypt, create, destroy.

// "vesk": 16-byte keys only (set key returns 32 for any other length).
int32_t vesk_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length);
int32_t vesk_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t vesk_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t vesk_module_create(AlgorithmContext* ctx);
int32_t vesk_module_destroy(AlgorithmContext* ctx);

// "vesk2" (row-word form): 32-byte keys only (set key returns 32 for any
// other length and keeps the previous key).
int32_t vesk2_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length);
int32_t vesk2_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t vesk2_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t vesk2_module_create(AlgorithmContext* ctx);
int32_t vesk2_module_destroy(AlgorithmContext* ctx);

// "vesk2fast" (table form, CVesk2Fast): 32-byte keys only, as "vesk2".
int32_t vesk2fast_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length);
int32_t vesk2fast_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t vesk2fast_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out);
int32_t vesk2fast_module_create(AlgorithmContext* ctx);
int32_t vesk2fast_module_destroy(AlgorithmContext* ctx);

}  // namespace corvan::crypto
