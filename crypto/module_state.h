// Helpers the built-in algorithm modules share for their state records.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <new>

#include "crypto/crlib.h"

namespace corvan::crypto::detail {

// Allocates a zeroed state record into `field`. Fails with CRLIB_NO_MEMORY
// (and leaves `field` alone) when the allocation fails.
template <typename State>
int32_t createModuleState(void*& field) {
    State* state = new (std::nothrow) State{};
    if (state == nullptr) return CRLIB_NO_MEMORY;
    field = state;
    return CRLIB_OK;
}

// Wipes and frees the state record in `field` and clears the field. A field
// that holds no state is left as it is.
template <typename State>
int32_t destroyModuleState(void*& field) {
    State* state = static_cast<State*>(field);
    if (state != nullptr) {
        OPENSSL_cleanse(state, sizeof(State));
        delete state;
        field = nullptr;
    }
    return CRLIB_OK;
}

// The state record of a context field, or null when there is none.
template <typename State>
State* moduleState(const AlgorithmContext* ctx, void* AlgorithmContext::*field) {
    return ctx == nullptr ? nullptr : static_cast<State*>(ctx->*field);
}

// The five callbacks of a digest module over its core functions, with the
// state record in the context's ivBuffer field. `EmptyUpdate` is what an
// update of no bytes returns (md5 refuses it with 32; the others accept it).
template <typename State, void (*Init)(State&), void (*Update)(State&, const uint8_t*, size_t),
          void (*Final)(State&, uint8_t*), int32_t EmptyUpdate>
struct DigestModule {
    static int32_t create(AlgorithmContext* ctx) {
        return ctx == nullptr ? CRLIB_INVALID_ARGUMENT : createModuleState<State>(ctx->ivBuffer);
    }
    static int32_t destroy(AlgorithmContext* ctx) {
        return ctx == nullptr ? CRLIB_INVALID_ARGUMENT : destroyModuleState<State>(ctx->ivBuffer);
    }
    static int32_t init(AlgorithmContext* ctx) {
        State* state = moduleState<State>(ctx, &AlgorithmContext::ivBuffer);
        if (state == nullptr) return CRLIB_NOT_PERFORMED;
        Init(*state);
        return CRLIB_OK;
    }
    static int32_t update(AlgorithmContext* ctx, const uint8_t* data, int32_t length) {
        // An empty update appends nothing; a module that refuses it does so
        // before anything else.
        if (length == 0 && EmptyUpdate != CRLIB_OK) return EmptyUpdate;
        State* state = moduleState<State>(ctx, &AlgorithmContext::ivBuffer);
        if (state == nullptr) return CRLIB_NOT_PERFORMED;
        if (length == 0) return CRLIB_OK;
        if (length < 0 || data == nullptr) return CRLIB_INVALID_ARGUMENT;
        Update(*state, data, static_cast<size_t>(length));
        return CRLIB_OK;
    }
    static int32_t final(AlgorithmContext* ctx, uint8_t* out) {
        State* state = moduleState<State>(ctx, &AlgorithmContext::ivBuffer);
        if (state == nullptr) return CRLIB_NOT_PERFORMED;
        if (out == nullptr) return CRLIB_INVALID_ARGUMENT;
        Final(*state, out);
        return CRLIB_OK;
    }
};

}  // namespace corvan::crypto::detail
