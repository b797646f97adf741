// Kept apart from token/tovi2_driver.cpp: the generator's headers and the
// transport's event header cannot meet in one unit.
#include <cstdint>

#include "crypto/grandom.h"

namespace corvan::token {

bool Tovi2DriverFreshNonce(uint8_t out[16]);

bool Tovi2DriverFreshNonce(uint8_t out[16]) {
    if (!crypto::GRandomGenerator::start()) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            crypto::GRandomGenerator::generate(out, 16);
            return true;
        } catch (const char*) {
            // The generator refuses an all-zero draw; draw once more.
        }
    }
    return false;
}

}  // namespace corvan::token
