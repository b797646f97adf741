// Opens arbitrary bytes as a policy envelope, and feeds whatever opens to the
// token record reader. The first byte picks how the rest is used:
//   0: the rest as stored, exactly as a reader would get it;
//   1: the rest sealed as a bare container (any plaintext, with or without
//      a plain header), then opened;
//   2: the rest behind a correct magic and key check, so the decryption,
//      padding and checksum paths run on random blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/crypto_encrypt.h"
#include "policy/policy_envelope.h"
#include "policy/token_policy_db.h"

namespace {

constexpr const char* kPassword = "fuzz password";

void readAsRecords(const corvan::policy::OpenedEnvelope& opened) {
    if (!opened.ok()) return;
    corvan::policy::TokenPolicyDb db(nullptr, kPassword);
    const auto area = opened.payloadArea();
    (void)db.parseRecords(area.data(), static_cast<std::uint32_t>(area.size()));
    (void)opened.payload();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan::policy;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 3;
    std::vector<std::uint8_t> rest(data + 1, data + size);

    if (mode == 0) {
        (void)probeEnvelope(rest);
        readAsRecords(openEnvelope(rest, kPassword));
    } else if (mode == 1) {
        corvan::crypto::CryptoEncrypt container(std::string_view{kPassword});
        std::vector<std::uint8_t> sealed;
        container.encryptWithMagic(rest, sealed, std::span<const std::uint8_t, 8>(kEnvelopeMagic));
        readAsRecords(openEnvelope(sealed, kPassword));
    } else {
        // Borrow a real header (magic, key check) from an empty envelope.
        const std::vector<std::uint8_t> model = sealEnvelope({}, kPassword);
        std::vector<std::uint8_t> forged(model.begin(), model.begin() + 16);
        forged.insert(forged.end(), rest.begin(), rest.end());
        readAsRecords(openEnvelope(forged, kPassword));
    }
    return 0;
}
