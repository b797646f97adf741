#include "token/tovi2_driver.h"

#include <openssl/crypto.h>

#include <cstring>

#include "token/tovi2_crypto.h"

namespace corvan::token {

CTovi2Protocol::~CTovi2Protocol() { OPENSSL_cleanse(sk_, sizeof sk_); }

int CTovi2Protocol::AesBlock(int decrypt, const uint8_t* key, const uint8_t* in, uint8_t* out) {
    if (decrypt) Tovi2AesDecrypt(key, in, out);
    else Tovi2AesEncrypt(key, in, out);
    return 0;
}

int CTovi2Protocol::AesEncryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    Tovi2AesEncrypt(key, in, out);
    return 1;
}

int CTovi2Protocol::AesDecryptBlock(const uint8_t* key, const uint8_t* in, uint8_t* out) {
    Tovi2AesDecrypt(key, in, out);
    return 1;
}

int CTovi2Protocol::GetSessionKeys(uint8_t* sk1, uint8_t* sk2, uint8_t* sk3, uint8_t* sk4) {
    std::lock_guard<std::mutex> g(mutex_);
    std::memcpy(sk1, sk_[0], 16);
    std::memcpy(sk2, sk_[1], 16);
    std::memcpy(sk3, sk_[2], 16);
    std::memcpy(sk4, sk_[3], 16);
    return 0;
}

int CTovi2Protocol::SetSessionKeys(const uint8_t* sk1, const uint8_t* sk2, const uint8_t* sk3,
                                   const uint8_t* sk4) {
    std::lock_guard<std::mutex> g(mutex_);
    std::memcpy(sk_[0], sk1, 16);
    std::memcpy(sk_[1], sk2, 16);
    std::memcpy(sk_[2], sk3, 16);
    std::memcpy(sk_[3], sk4, 16);
    return 0;
}

int CTovi2Protocol::CloseDevice() {
    std::lock_guard<std::mutex> g(mutex_);
    OPENSSL_cleanse(sk_, sizeof sk_);
    return 0;
}

}  // namespace corvan::token
