// Every payload decoder of the server protocol on arbitrary bytes: the first
// byte picks the decoder, the rest is the payload.
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/core/session/messages.h"

using namespace corvan::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> p(data + 1, size - 1);
    switch (data[0] % 12) {
    case 0:
        if (auto h = decodeHello(p)) decodeCertificateHello(h->helloData);
        break;
    case 1: decodeCertificateHello(p); break;
    case 2: decodePresharedAuthMessage(p); break;
    case 3: decodeCertificateAuthMessage(p); break;
    case 4: decodeAuthResult(p); break;
    case 5: decodeText(p); break;
    case 6: decodeServerAdminMessage(p); break;
    case 7: decodeRejectOnKeepAlive(p); break;
    case 8:
        if (auto u = decodeUserManagement(p);
            u && (u->text.size() > kUserManagementTextMax || u->text.find('\0') != std::string::npos))
            __builtin_trap();
        break;
    case 9: decodeClientUpdate(p); break;
    case 10: decodeKeepAlive(p); break;
    default:
        if (p.size() >= kHeaderSize) readHeader(p.data());
        break;
    }
    return 0;
}
