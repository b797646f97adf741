#include "crypto/tovi_triple_cipher.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/triple_modes.h"

namespace corvan::crypto {

using triple_detail::kBlock;

namespace {

// Wipes the step buffers whichever way a block ends.
struct StepBuffers {
    std::uint8_t a[kBlock];
    std::uint8_t b[kBlock];
    std::uint8_t c[kBlock];
    ~StepBuffers() {
        OPENSSL_cleanse(a, sizeof a);
        OPENSSL_cleanse(b, sizeof b);
        OPENSSL_cleanse(c, sizeof c);
    }
};

}  // namespace

ToviTripleCipher::ToviTripleCipher() : chain_{} {}

ToviTripleCipher::~ToviTripleCipher() {
    OPENSSL_cleanse(chain_, sizeof chain_);
}

void ToviTripleCipher::init(TokenCipherPort* module, int keySlotA, int keySlotB) {
    module_ = module;
    keySlotA_ = keySlotA;
    keySlotB_ = keySlotB;
}

void ToviTripleCipher::setIV(const std::uint8_t* iv) {
    if (iv != nullptr) {
        std::memcpy(chain_, iv, kBlock);
    } else {
        std::memset(chain_, 0, kBlock);
    }
}

// E_A(D_B(E_A(x))). All three token calls are made before any result is
// tested; the block is written to out only when all three succeeded.
void ToviTripleCipher::encryptBlock(const std::uint8_t* in, std::uint8_t* out) {
    if (module_ == nullptr) throw kToviNoModule;
    const auto slotA = static_cast<std::uint8_t>(keySlotA_);
    const auto slotB = static_cast<std::uint8_t>(keySlotB_);
    StepBuffers s;
    const int r1 = module_->EncryptBlock(slotA, in, s.a, 0);
    const int r2 = module_->DecryptBlock(slotB, s.a, s.b, 0);
    const int r3 = module_->EncryptBlock(slotA, s.b, s.c, 0);
    if (r1 != 0 || r2 != 0 || r3 != 0) {
        // The token's own text is fetched (for the first step's code) for
        // the token library's diagnostics; the caller gets the fixed text.
        char text[kTokenErrorTextCapacity] = {};
        module_->GetErrorText(r1, text);
        throw kToviEncryptBlockError;
    }
    std::memcpy(out, s.c, kBlock);
}

// D_A(E_B(D_A(y))).
void ToviTripleCipher::decryptBlock(const std::uint8_t* in, std::uint8_t* out) {
    if (module_ == nullptr) throw kToviNoModule;
    const auto slotA = static_cast<std::uint8_t>(keySlotA_);
    const auto slotB = static_cast<std::uint8_t>(keySlotB_);
    StepBuffers s;
    const int r1 = module_->DecryptBlock(slotA, in, s.a, 0);
    const int r2 = module_->EncryptBlock(slotB, s.a, s.b, 0);
    const int r3 = module_->DecryptBlock(slotA, s.b, s.c, 0);
    if (r1 != 0 || r2 != 0 || r3 != 0) throw kToviDecryptBlockError;
    std::memcpy(out, s.c, kBlock);
}

void ToviTripleCipher::encrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode) {
    triple_detail::runBlocks([this](const std::uint8_t* x, std::uint8_t* y) { encryptBlock(x, y); }, true, in,
                             out, length, mode, chain_, module_ != nullptr, kTripleInvalidPlainSize,
                             kToviNoModule);
}

void ToviTripleCipher::decrypt(const std::uint8_t* in, std::uint8_t* out, std::uint32_t length, int mode) {
    triple_detail::runBlocks([this](const std::uint8_t* x, std::uint8_t* y) { decryptBlock(x, y); }, false,
                             in, out, length, mode, chain_, module_ != nullptr, kTripleInvalidCipherSize,
                             kToviNoModule);
}

}  // namespace corvan::crypto
