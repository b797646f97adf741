// Sealed-payload verification and packed-payload unpacking on any bytes:
// the input is opened as a sealed payload under fixed keys, and unpacked as a
// packed payload both directly and (when it opens) from the plaintext.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/core/session/config_payloads.h"
#include "crypto/crlib.h"

using namespace corvan::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = corvan::crypto::crlib_init() == corvan::crypto::CRLIB_OK;
    if (!ready) return 0;
    static const SessionInfo session = [] {
        SessionInfo s;
        for (std::size_t i = 0; i < 32; ++i) {
            s.cipherKey[i] = static_cast<std::uint8_t>(i);
            s.macKey[i] = static_cast<std::uint8_t>(0x80 | i);
        }
        return s;
    }();
    const std::span<const std::uint8_t> input(data, size);
    std::vector<std::uint8_t> content;
    if (unpackPayload(input, content) == UnpackResult::Ok && content.size() + 4 > kMaxUnpackedSize) __builtin_trap();

    std::vector<std::uint8_t> plain;
    if (openSealedPayload(session, input, plain) == SealedResult::Ok) {
        if (plain.size() != size - kPayloadMacSize) __builtin_trap();
        unpackPayload(plain, content);
    } else if (!plain.empty()) {
        __builtin_trap();
    }
    return 0;
}
