// The certificate login's server hello: certificate and data lengths of any
// value, cut anywhere, DER of any shape. Without an authority the hello ends
// in 1018 once it is read, so the parse is what runs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "client/core/auth/auth_pki.h"

using namespace corvan::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy: a read past the end shows.
    std::vector<uint8_t> hello(data, data + size);
    AuthPKI auth("");
    try {
        auth.readServerHello(hello.data(), hello.size());
    } catch (const AuthTextError&) {
    }
    return 0;
}
