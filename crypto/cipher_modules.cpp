// The "des", "3des" and "aes"/"aes256" block-cipher modules: key setting and
// single-block callbacks over the DES and Rijndael cores. Each module keeps
// its key schedules in the context's `state` field.
//
// Key setting never reads past the given key: the bytes a module needs are
// copied into a zero-filled buffer first, so a shorter key is zero-extended
// and a null key counts as an empty one. Before a key is set the state holds
// the schedule of the all-zero key, so a block operation never meets an
// unset schedule.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/aes_core.h"
#include "crypto/des_core.h"
#include "crypto/module_state.h"
#include "crypto/modules.h"

namespace corvan::crypto {
namespace {

struct DesModuleState {
    DesKeySchedule key;
};

struct TdesModuleState {
    DesKeySchedule key1;
    DesKeySchedule key2;
    DesKeySchedule key3;
};

template <typename State>
State* stateOf(AlgorithmContext* ctx) {
    return detail::moduleState<State>(ctx, &AlgorithmContext::state);
}

// Copies the first min(length, size) key bytes into `buffer` and zero-fills
// the rest.
void copyKey(uint8_t* buffer, size_t size, const uint8_t* key, int32_t length) {
    std::memset(buffer, 0, size);
    if (key == nullptr || length <= 0) return;
    std::memcpy(buffer, key, std::min(static_cast<size_t>(length), size));
}

}  // namespace

// --- "des" -------------------------------------------------------------------------

int32_t des_module_create(AlgorithmContext* ctx) {
    if (ctx == nullptr) return CRLIB_INVALID_ARGUMENT;
    // A zeroed DES schedule is the schedule of the all-zero key.
    return detail::createModuleState<DesModuleState>(ctx->state);
}

int32_t des_module_destroy(AlgorithmContext* ctx) {
    if (ctx == nullptr) return CRLIB_INVALID_ARGUMENT;
    return detail::destroyModuleState<DesModuleState>(ctx->state);
}

// Uses the first 8 key bytes; the length only limits what is read.
int32_t des_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length) {
    DesModuleState* state = stateOf<DesModuleState>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    uint8_t material[8];
    copyKey(material, sizeof(material), key, length);
    des_set_key(state->key, material);
    OPENSSL_cleanse(material, sizeof(material));
    return CRLIB_OK;
}

int32_t des_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    DesModuleState* state = stateOf<DesModuleState>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    des_encrypt_block(state->key, in, out);
    return CRLIB_OK;
}

int32_t des_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    DesModuleState* state = stateOf<DesModuleState>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    des_decrypt_block(state->key, in, out);
    return CRLIB_OK;
}

// --- "3des" ------------------------------------------------------------------------

int32_t tdes_module_create(AlgorithmContext* ctx) {
    if (ctx == nullptr) return CRLIB_INVALID_ARGUMENT;
    return detail::createModuleState<TdesModuleState>(ctx->state);
}

int32_t tdes_module_destroy(AlgorithmContext* ctx) {
    if (ctx == nullptr) return CRLIB_INVALID_ARGUMENT;
    return detail::destroyModuleState<TdesModuleState>(ctx->state);
}

// Key1, Key2 and Key3 are 8 bytes each from their start in the key of n bytes:
// with the step u = 7 when n is a multiple of 7 (0 included), else 8, Key1
// starts at 0, Key2 at u when n > 8 (else Key2 = Key1) and Key3 at 2u when
// n > 16 (else Key3 = Key1). So 24 bytes are three keys, 16 bytes two keys
// with Key3 = Key1, 8 bytes one DES key, and 21 bytes three keys at 0, 7, 14.
int32_t tdes_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length) {
    TdesModuleState* state = stateOf<TdesModuleState>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    const int32_t n = key == nullptr ? 0 : std::max(length, 0);
    const int32_t step = n % 7 == 0 ? 7 : 8;
    const int32_t start2 = n > 8 ? step : 0;
    const int32_t start3 = n > 16 ? 2 * step : 0;
    // The furthest key start is 16, so 24 bytes hold every byte any key reads.
    uint8_t material[24];
    copyKey(material, sizeof(material), key, n);
    des_set_key(state->key1, material);
    des_set_key(state->key2, material + start2);
    des_set_key(state->key3, material + start3);
    OPENSSL_cleanse(material, sizeof(material));
    return CRLIB_OK;
}

// E with Key1, D with Key2, E with Key3.
int32_t tdes_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    TdesModuleState* state = stateOf<TdesModuleState>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    des_encrypt_block(state->key1, in, out);
    des_decrypt_block(state->key2, out, out);
    des_encrypt_block(state->key3, out, out);
    return CRLIB_OK;
}

// D with Key3, E with Key2, D with Key1.
int32_t tdes_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    TdesModuleState* state = stateOf<TdesModuleState>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    des_decrypt_block(state->key3, in, out);
    des_encrypt_block(state->key2, out, out);
    des_decrypt_block(state->key1, out, out);
    return CRLIB_OK;
}

// --- "aes" and "aes256" ---------------------------------------------------------

int32_t aes_module_create(AlgorithmContext* ctx) {
    if (ctx == nullptr) return CRLIB_INVALID_ARGUMENT;
    const int32_t result = detail::createModuleState<AesKeySchedule>(ctx->state);
    if (result != CRLIB_OK) return result;
    // Start from the schedule of the all-zero 16-byte key rather than from an
    // empty one.
    aes_set_key(*static_cast<AesKeySchedule*>(ctx->state), nullptr, 16);
    return CRLIB_OK;
}

int32_t aes_module_destroy(AlgorithmContext* ctx) {
    if (ctx == nullptr) return CRLIB_INVALID_ARGUMENT;
    return detail::destroyModuleState<AesKeySchedule>(ctx->state);
}

// The length selects the variant (see aes_core.h); the core zero-extends a
// key shorter than the bytes it uses and never reads past `length`.
int32_t aes_module_set_key(AlgorithmContext* ctx, const uint8_t* key, int32_t length) {
    AesKeySchedule* state = stateOf<AesKeySchedule>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    aes_set_key(*state, key, key == nullptr ? 0 : length);
    return CRLIB_OK;
}

int32_t aes_module_encrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    AesKeySchedule* state = stateOf<AesKeySchedule>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    aes_encrypt_block(*state, in, out);
    return CRLIB_OK;
}

int32_t aes_module_decrypt(AlgorithmContext* ctx, const uint8_t* in, uint8_t* out) {
    AesKeySchedule* state = stateOf<AesKeySchedule>(ctx);
    if (state == nullptr) return CRLIB_NOT_PERFORMED;
    aes_decrypt_block(*state, in, out);
    return CRLIB_OK;
}

}  // namespace corvan::crypto
