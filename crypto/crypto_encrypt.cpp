#include "crypto/crypto_encrypt.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "crypto/crc32.h"
#include "crypto/md5_checksum.h"
#include "crypto/vesk2.h"
#include "platform/byte_order.h"

namespace corvan::crypto {
namespace {

constexpr int kBlock = 16;
constexpr int kKeyCheckOffset = 10;
constexpr int kHeaderBlockOffset = 16;
constexpr int kPadCountOffset = 4;  // within the header block

// The length text carries the refused length; it stays valid until the next
// length failure on the same thread.
[[noreturn]] void throwLengthError(int len) {
    thread_local char text[64];
    std::snprintf(text, sizeof text, "File length [%d] is incorrect.", len);
    throw static_cast<const char*>(text);
}

}  // namespace

CryptoEncrypt::CryptoEncrypt(const char* password)
    : CryptoEncrypt(password == nullptr
                        ? std::string_view()
                        : std::string_view(password, strnlen(password, kCryptoEncryptPasswordSize))) {}

CryptoEncrypt::CryptoEncrypt(std::string_view password) : key_{}, password_{} {
    passwordLength_ =
        password.size() < kCryptoEncryptPasswordSize ? password.size() : kCryptoEncryptPasswordSize;
    // An empty view may carry a null pointer (the null password).
    if (passwordLength_ != 0) std::memcpy(password_, password.data(), passwordLength_);
    deriveKey();
}

CryptoEncrypt::~CryptoEncrypt() {
    OPENSSL_cleanse(key_, sizeof key_);
    OPENSSL_cleanse(password_, sizeof password_);
}

// Key bytes 0..15 and 16..31 are both MD5 of the password (compatibility:
// see the header).
void CryptoEncrypt::deriveKey() {
    md5_digest(reinterpret_cast<const std::uint8_t*>(password_), static_cast<std::int32_t>(passwordLength_),
               key_);
    std::memcpy(key_ + 16, key_, 16);
}

void CryptoEncrypt::keyCheck(std::uint8_t check[2]) const {
    std::uint8_t digest[kMd5ChecksumSize];
    md5_digest(key_, sizeof key_, digest);
    check[0] = digest[0];
    check[1] = digest[1];
    OPENSSL_cleanse(digest, sizeof digest);
}

int CryptoEncrypt::recordLength(int n) {
    if (n < 0 || n > INT_MAX - kCryptoEncryptHeaderSize - kBlock) return 0;
    const int pad = (kBlock - n % kBlock) % kBlock;
    return kCryptoEncryptHeaderSize + n + pad;
}

int CryptoEncrypt::encryptWithMagic(const std::uint8_t* data, int n, std::uint8_t* out, int* outLen,
                                    const std::uint8_t* magic) {
    const int total = recordLength(n);
    if (total == 0) return 0;
    *outLen = total;
    deriveKey();

    std::memcpy(out, magic, kCryptoEncryptMagicSize);
    keyCheck(out + kKeyCheckOffset);

    const int pad = total - kCryptoEncryptHeaderSize - n;
    std::uint8_t header[kBlock] = {};
    const std::uint32_t crc = crc32(data, static_cast<std::size_t>(n));
    platform::storeLe32(header, crc);
    header[kPadCountOffset] = std::uint8_t(pad);

    // One CBC chain over header, full body blocks and the padded last block.
    // The padding goes into a block of our own: the caller's data is only read.
    CVeskAlg cipher;
    cipher.setKey(key_, nullptr);
    cipher.encrypt(header, out + kHeaderBlockOffset, kBlock, CVeskAlg::kModeCbc);
    const int full = n - n % kBlock;
    cipher.encrypt(data, out + kCryptoEncryptHeaderSize, full, CVeskAlg::kModeCbc);
    if (pad != 0) {
        std::uint8_t last[kBlock] = {};
        std::memcpy(last, data + full, static_cast<std::size_t>(n - full));
        cipher.encrypt(last, out + kCryptoEncryptHeaderSize + full, kBlock, CVeskAlg::kModeCbc);
        OPENSSL_cleanse(last, sizeof last);
    }
    OPENSSL_cleanse(header, sizeof header);
    return 1;
}

int CryptoEncrypt::decryptWithMagic(const std::uint8_t* in, int len, std::uint8_t* out, int* outLen,
                                    const std::uint8_t* magic) {
    deriveKey();
    if (len < kCryptoEncryptHeaderSize || len % kBlock != 0) throwLengthError(len);
    if (std::memcmp(in, magic, kCryptoEncryptMagicSize) != 0) throw kCryptoEncryptCorrupted;
    std::uint8_t check[2];
    keyCheck(check);
    if (CRYPTO_memcmp(in + kKeyCheckOffset, check, sizeof check) != 0) throw kCryptoEncryptBadPassword;

    CVeskAlg cipher;
    cipher.setKey(key_, nullptr);
    cipher.decrypt(in + kHeaderBlockOffset, out, len - kHeaderBlockOffset, CVeskAlg::kModeCbc);

    const int pad = out[kPadCountOffset];
    if (pad > 15 || pad > len - kCryptoEncryptHeaderSize) throw kCryptoEncryptBadPadding;
    *outLen = len - kCryptoEncryptHeaderSize - pad;
    // The check value is compared in constant time, like an authenticator.
    std::uint8_t computed[4];
    platform::storeLe32(computed, crc32(out + kBlock, static_cast<std::size_t>(*outLen)));
    if (CRYPTO_memcmp(computed, out, sizeof computed) != 0) throw kCryptoEncryptIntegrity;
    return 1;
}

void CryptoEncrypt::encryptWithMagic(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& record,
                                     std::span<const std::uint8_t, kCryptoEncryptMagicSize> magic) {
    const int total = data.size() > static_cast<std::size_t>(INT_MAX) ? 0 : recordLength(int(data.size()));
    if (total == 0) throw std::length_error("record would exceed 2 GiB");
    const int n = static_cast<int>(data.size());
    record.resize(static_cast<std::size_t>(total));
    int written = 0;
    encryptWithMagic(data.data(), n, record.data(), &written, magic.data());
}

std::vector<std::uint8_t> CryptoEncrypt::decryptWithMagic(
    std::span<const std::uint8_t> record, std::span<const std::uint8_t, kCryptoEncryptMagicSize> magic) {
    if (record.size() > static_cast<std::size_t>(INT_MAX)) throwLengthError(INT_MAX);
    const int len = static_cast<int>(record.size());
    if (len < kCryptoEncryptHeaderSize || len % kBlock != 0) throwLengthError(len);

    std::vector<std::uint8_t> opened(static_cast<std::size_t>(len - kHeaderBlockOffset));
    int plainLength = 0;
    try {
        decryptWithMagic(record.data(), len, opened.data(), &plainLength, magic.data());
    } catch (...) {
        OPENSSL_cleanse(opened.data(), opened.size());
        throw;
    }
    std::vector<std::uint8_t> plain(opened.begin() + kBlock, opened.begin() + kBlock + plainLength);
    OPENSSL_cleanse(opened.data(), opened.size());
    return plain;
}

}  // namespace corvan::crypto
