#include "token/usf/usf_support.h"

#include "crypto/grandom.h"
#include "platform/ms_rand.h"

namespace corvan::token {

void usfScramble(std::uint16_t seed, std::uint8_t* data, std::size_t length) {
    platform::MsRand generator;
    generator.srand(seed);
    for (std::size_t i = 0; i < length; ++i) data[i] ^= static_cast<std::uint8_t>(generator.rand() % 255);
}

bool usfRandomBytes(std::uint8_t* buffer, std::size_t length) {
    return crypto::GRandomGenerator::tryGenerate(buffer, length);
}

}  // namespace corvan::token
