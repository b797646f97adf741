#include <gtest/gtest.h>

#include <cstddef>

#include "crypto/crlib.h"

using namespace corvan::crypto;

// Control kinds 13 to 16 copy the leading context fields by position; the
// order of the fields is therefore part of the interface.
TEST(CrlibLayout, ContextFieldOrder) {
    EXPECT_EQ(offsetof(AlgorithmContext, keyLength), 0u);
    EXPECT_LT(offsetof(AlgorithmContext, keyLength), offsetof(AlgorithmContext, blockLength));
    EXPECT_LT(offsetof(AlgorithmContext, blockLength), offsetof(AlgorithmContext, mode));
    EXPECT_LT(offsetof(AlgorithmContext, mode), offsetof(AlgorithmContext, operation));
    EXPECT_LT(offsetof(AlgorithmContext, operation), offsetof(AlgorithmContext, ivBuffer));
    EXPECT_LT(offsetof(AlgorithmContext, ivBuffer), offsetof(AlgorithmContext, position));
    EXPECT_EQ(offsetof(AlgorithmContext, position), offsetof(AlgorithmContext, hmacKey));
    EXPECT_LT(offsetof(AlgorithmContext, position), offsetof(AlgorithmContext, state));
    EXPECT_LT(offsetof(AlgorithmContext, state), offsetof(AlgorithmContext, lfsr));
    EXPECT_LT(offsetof(AlgorithmContext, lfsr), offsetof(AlgorithmContext, keystore));
    EXPECT_LT(offsetof(AlgorithmContext, keystore), offsetof(AlgorithmContext, keystoreSize));
}
