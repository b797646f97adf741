#include "token/tovi3_random.h"

#include "crypto/grandom.h"

namespace corvan::token {

bool Tovi3HostRandom(uint8_t* buffer, size_t length) {
    try {
        if (!crypto::GRandomGenerator::start()) return false;
        crypto::GRandomGenerator::generate(buffer, length);
        return true;
    } catch (const char*) {
        return false;
    }
}

}  // namespace corvan::token
