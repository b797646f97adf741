#include "crypto/grandom.h"
#include "token/tovi2_crypto.h"

namespace corvan::token {

bool Tovi2MakeChallenge(uint8_t out[kTovi2ChallengeSize]) {
    if (!crypto::GRandomGenerator::start()) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            crypto::GRandomGenerator::generate(out, kTovi2ChallengeSize);
            return true;
        } catch (const char*) {
            // The generator refuses an all-zero draw; draw once more.
        }
    }
    return false;
}

}  // namespace corvan::token
