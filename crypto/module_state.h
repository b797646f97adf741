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

}  // namespace corvan::crypto::detail
