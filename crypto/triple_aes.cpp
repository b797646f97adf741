#include "crypto/triple_aes.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/triple_modes.h"

namespace corvan::crypto {

using triple_detail::kBlock;

TripleAes::TripleAes() : chain_{} {}

TripleAes::~TripleAes() {
    OPENSSL_cleanse(chain_, sizeof chain_);
}

void TripleAes::setKey(const std::uint8_t* key, const std::uint8_t* iv) {
    outer_.setKey(key, 16, 16);
    middle_.setKey(key == nullptr ? nullptr : key + 16, 16, 16);
    setIV(iv);
}

void TripleAes::setIV(const std::uint8_t* iv) {
    if (iv != nullptr) {
        std::memcpy(chain_, iv, kBlock);
    } else {
        std::memset(chain_, 0, kBlock);
    }
}

// E1(D2(E1(x))).
void TripleAes::encryptBlock(const std::uint8_t* in, std::uint8_t* out) {
    std::uint8_t a[kBlock], b[kBlock];
    outer_.encryptBlock(in, a);
    middle_.decryptBlock(a, b);
    outer_.encryptBlock(b, out);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
}

// D1(E2(D1(y))).
void TripleAes::decryptBlock(const std::uint8_t* in, std::uint8_t* out) {
    std::uint8_t a[kBlock], b[kBlock];
    outer_.decryptBlock(in, a);
    middle_.encryptBlock(a, b);
    outer_.decryptBlock(b, out);
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
}

void TripleAes::encrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode) {
    triple_detail::runBlocks([this](const std::uint8_t* x, std::uint8_t* y) { encryptBlock(x, y); }, true, in,
                             out, length, mode, chain_, outer_.keyed() && middle_.keyed(),
                             kTripleInvalidPlainSize, kTripleKeyNotSet);
}

void TripleAes::decrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode) {
    triple_detail::runBlocks([this](const std::uint8_t* x, std::uint8_t* y) { decryptBlock(x, y); }, false,
                             in, out, length, mode, chain_, outer_.keyed() && middle_.keyed(),
                             kTripleInvalidCipherSize, kTripleKeyNotSet);
}

}  // namespace corvan::crypto
