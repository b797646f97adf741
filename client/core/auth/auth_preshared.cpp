#include "client/core/auth/auth_preshared.h"

#include <cstdlib>
#include <cstring>

#include "client/core/auth/auth_bytes.h"

namespace corvan::client {

using namespace corvan::crypto;
using namespace corvan::client::authbytes;

AuthPreshared::AuthPreshared() = default;

AuthPreshared::~AuthPreshared() {
    if (vesk_) crlib_remove_handle(vesk_);
    if (presharedKey_) wipeSecret(presharedKey_->data(), presharedKey_->size());
}

int AuthPreshared::kind() const { return login_->GetType(); }

int AuthPreshared::prepare(std::uint32_t userId, std::uint32_t serverAddress, std::uint32_t machineId,
                           int keySlotA, int keySlotB, token::LoginType* login, const std::uint8_t*,
                           const std::string&, bool) {
    if (!login) throw AuthTextError("Z_ERR_TOVI_IS_NULL");
    if (serverAddress == 0) return kAuthNoServer;
    userId_ = userId;
    x_ = serverAddress;
    machineId_ = machineId;
    keySlotA_ = keySlotA;
    keySlotB_ = keySlotB;
    login_ = login;
    zoneKeySlot_ = keySlotA / 2;
    switch (kind()) {
        case token::kKindUSF:
            // Without a key the file login would run under a zero key.
            if (!presharedKey_) throw AuthTextError(kNoPresharedKeyText);
            tripleAes_.setKey(presharedKey_->data(), nullptr);
            break;
        case token::kKindTovi2:
            port_ = std::make_unique<token::LoginTypeCipherPort>(login);
            tokenCipher_.init(port_.get(), keySlotA, keySlotB);
            break;
        case token::kKindTovi3:
            if (vesk_) crlib_remove_handle(vesk_);
            vesk_ = nullptr;
            if (crlib_create_handle(&vesk_, "vesk2fast") != CRLIB_OK) {
                vesk_ = nullptr;
                return kAuthCipherSetup;
            }
            {
                int32_t op = OP_ENCRYPT;
                if (crlib_control(vesk_, CTRL_SET, CTRL_OPERATION, &op, nullptr) != CRLIB_OK) return kAuthCipherSetup;
            }
            break;
        default:
            break;
    }
    if (digest_) crlib_remove_handle(digest_);
    digest_ = nullptr;
    if (crlib_create_handle(&digest_, "sha256") != CRLIB_OK) {
        digest_ = nullptr;
        return kAuthDigestSetup;
    }
    int32_t op = OP_MAC;
    if (crlib_control(digest_, CTRL_SET, CTRL_OPERATION, &op, nullptr) != CRLIB_OK) return kAuthDigestSetup;
    return kAuthOk;
}

int AuthPreshared::writeClientIdentity(std::uint8_t*, std::size_t&) { return kAuthOk; }

int AuthPreshared::readServerHello(const std::uint8_t*, std::size_t) { return kAuthOk; }

void AuthPreshared::encryptBlock(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    const auto len = static_cast<std::uint32_t>(length);
    try {
        switch (kind()) {
            case token::kKindTovi2:
                tokenCipher_.setIV(nc_.data());
                tokenCipher_.encrypt(in, out, len, 1);
                return;
            case token::kKindTovi3:
                if (login_->EncryptBlock(zoneKeySlot_, in, out, static_cast<int>(length)) != 0)
                    throw AuthTextError(kToviEncryptBlockError);
                return;
            default:
                tripleAes_.setIV(nc_.data());
                tripleAes_.encrypt(in, out, len, 1);
                return;
        }
    } catch (const char* text) {
        throw AuthTextError(text);
    }
}

void AuthPreshared::decryptBlock(const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    const auto len = static_cast<std::uint32_t>(length);
    try {
        switch (kind()) {
            case token::kKindTovi2:
                tokenCipher_.setIV(nc_.data());
                tokenCipher_.decrypt(in, out, len, 1);
                return;
            case token::kKindTovi3:
                if (login_->DecryptBlock(zoneKeySlot_, in, out, static_cast<int>(length)) != 0)
                    throw AuthTextError(kToviDecryptBlockError);
                return;
            default:
                tripleAes_.setIV(nc_.data());
                tripleAes_.decrypt(in, out, len, 1);
                return;
        }
    } catch (const char* text) {
        throw AuthTextError(text);
    }
}

int AuthPreshared::buildAuthRequest(std::uint8_t* out, std::size_t& length) {
    if (length < kPresharedRequestSize) throw AuthTextError("Z_ERR_CP1_MSG_LEN_IS_SMALL");
    if (!out) throw AuthTextError("Z_ERR_BUFFER_IS_NULL");
    if (!login_) throw AuthTextError("Z_ERR_TOVI_IS_NULL");
    putU16(out, kPresharedRequestTag);
    putU32(out + 2, userId_);
    randomFill(nc_.data(), nc_.size());
    std::memcpy(out + 6, nc_.data(), nc_.size());
    randomFill(kc_.data(), kc_.size());
    std::uint8_t plain[64];
    putU32(plain, userId_);
    std::memcpy(plain + 4, kc_.data(), 32);
    std::memcpy(plain + 36, nc_.data(), 16);
    putU32(plain + 52, machineId_);
    randomFill(plain + 56, 8);
    try {
        encryptBlock(plain, out + 22, sizeof plain);
    } catch (...) {
        wipeSecret(plain, sizeof plain);
        throw;
    }
    wipeSecret(plain, sizeof plain);
    length = kPresharedRequestSize;
    return kAuthOk;
}

int AuthPreshared::processAuthMessage(const std::uint8_t* payload, std::size_t length) {
    if (length < kPresharedAuthMessageMin) throw AuthTextError("Z_ERR nLen is Small");
    if (!payload) throw AuthTextError("Z_ERR inp is null");
    if (!login_) throw AuthTextError("Z_ERR_TOVI_IS_NULL");
    x_ = getU32(payload);
    std::uint8_t plain[80];
    decryptBlock(payload + 4, plain, sizeof plain);
    int result = kAuthOk;
    if (getU32(plain + 52) != userId_) {
        result = kAuthUserIdEcho;
    } else if (std::memcmp(plain + 56, nc_.data(), 16) != 0) {
        result = kAuthNonceEcho;
    } else {
        std::memcpy(ns_.data(), plain + 4, 16);
        std::memcpy(ks_.data(), plain + 20, 32);
    }
    wipeSecret(plain, sizeof plain);
    return result;
}

int AuthPreshared::buildAuthResponse(std::uint8_t* out, const std::uint8_t* otpField) {
    if (!out) throw AuthTextError("Z_ERR out is null");
    if (!login_) throw AuthTextError("Z_ERR_TOVI_IS_NULL");
    std::uint8_t salt[32];
    std::memcpy(salt, nc_.data(), 16);
    std::memcpy(salt + 16, ns_.data(), 16);
    std::uint8_t ikm[80];
    std::memcpy(ikm, kc_.data(), 32);
    std::memcpy(ikm + 32, ks_.data(), 32);
    std::size_t ikmLength = 64;
    if (otpField) {
        std::memcpy(ikm + 64, otpField, kOtpFieldSize);
        ikmLength = 80;
    }
    std::uint8_t okm[96];
    int result = hkdfSha256(salt, sizeof salt, ikm, ikmLength, salt, sizeof salt, okm, sizeof okm);
    wipeSecret(ikm, sizeof ikm);
    if (result != kAuthOk) return result;
    std::memcpy(sessionKey1_.data(), okm, 32);
    std::memcpy(sessionKey2_.data(), okm + 32, 32);
    std::memcpy(sessionKey3_.data(), okm + 64, 32);
    wipeSecret(okm, sizeof okm);

    std::uint8_t block[32] = {};
    putU32(block, userId_);
    std::memcpy(block + 4, ns_.data(), 16);
    putU32(block + 20, x_);
    if (kind() == token::kKindTovi3) {
        if (!vesk_) return kAuthKeyDerivation;
        int32_t keyLength = 32, ivLength = 16, mode = MODE_CBC;
        std::uint8_t* sealed = nullptr;
        int32_t sealedLength = 0;
        if (crlib_control(vesk_, CTRL_SET, CTRL_KEY, sessionKey1_.data(), &keyLength) != CRLIB_OK ||
            crlib_control(vesk_, CTRL_SET, CTRL_MODE, &mode, nullptr) != CRLIB_OK ||
            crlib_control(vesk_, CTRL_SET, CTRL_IV, nc_.data(), &ivLength) != CRLIB_OK ||
            crlib_transform(vesk_, block, sizeof block, &sealed, &sealedLength) != CRLIB_OK || !sealed ||
            sealedLength != 32) {
            if (sealed) std::free(sealed);
            return kAuthKeyDerivation;
        }
        std::memcpy(out + 4, sealed, 32);
        std::free(sealed);
    } else {
        TripleAes response;
        try {
            response.setKey(sessionKey1_.data(), nc_.data());
            response.encrypt(block, out + 4, sizeof block, 1);
        } catch (const char* text) {
            throw AuthTextError(text);
        }
    }
    putU32(out, userId_);
    if (otpField) {
        std::uint8_t digest[32];
        if (sha256Digest(otpField, kOtpFieldSize, digest) != kAuthOk) return kAuthKeyDerivation;
        std::memcpy(out + 36, digest, 8);
    }
    return kAuthOk;
}

int AuthPreshared::copyKey(const std::array<std::uint8_t, kSessionKeySize>& key, std::uint8_t* out,
                           std::size_t length) {
    if (length < kSessionKeySize) throw AuthTextError("Z_ERR nLen is less than 32");
    if (!out) throw AuthTextError("Z_ERR out is null");
    std::memcpy(out, key.data(), key.size());
    return kAuthOk;
}

int AuthPreshared::getSessionKey1(std::uint8_t* out, std::size_t length) { return copyKey(sessionKey1_, out, length); }
int AuthPreshared::getSessionKey2(std::uint8_t* out, std::size_t length) { return copyKey(sessionKey2_, out, length); }
int AuthPreshared::getSessionKey3(std::uint8_t* out, std::size_t length) { return copyKey(sessionKey3_, out, length); }

int AuthPreshared::setPresharedKey(const std::uint8_t* key) {
    if (!key) throw AuthTextError("Z_ERR key is null");
    std::array<std::uint8_t, 32> copy;
    std::memcpy(copy.data(), key, copy.size());
    presharedKey_ = copy;
    wipeSecret(copy.data(), copy.size());
    return kAuthOk;
}

}  // namespace corvan::client
