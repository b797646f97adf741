#include "crypto/thread_state.h"

#include <openssl/crypto.h>

namespace corvan::crypto {

void releaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace corvan::crypto
