#include "sim/server/certificate_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace corvan::sim {

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool rsa(EVP_PKEY* key, bool encrypt, const std::uint8_t* in, std::size_t inLength, std::vector<std::uint8_t>& out) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    out.assign(static_cast<std::size_t>(EVP_PKEY_get_size(key)), 0);
    std::size_t length = out.size();
    const bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &length, in, inLength)
                             : EVP_PKEY_decrypt(ctx, out.data(), &length, in, inLength)) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return ok;
}

}  // namespace

CertificateServerAuth::CertificateServerAuth(X509* serverCert, EVP_PKEY* serverKey, X509* authority)
    : serverCert_(serverCert), serverKey_(serverKey), authority_(authority) {
    X509_up_ref(serverCert_);
    EVP_PKEY_up_ref(serverKey_);
    if (authority_) X509_up_ref(authority_);
}

CertificateServerAuth::~CertificateServerAuth() {
    X509_free(serverCert_);
    EVP_PKEY_free(serverKey_);
    X509_free(authority_);
    X509_free(userCert_);
    OPENSSL_cleanse(kc_.data(), kc_.size());
    OPENSSL_cleanse(ks_.data(), ks_.size());
    OPENSSL_cleanse(keys_.data(), keys_.size());
}

std::vector<std::uint8_t> CertificateServerAuth::helloData(const std::vector<std::uint8_t>& serverData) {
    RAND_bytes(ns_.data(), static_cast<int>(ns_.size()));
    const std::size_t size = static_cast<std::size_t>(std::max(0, i2d_X509(serverCert_, nullptr)));
    std::vector<std::uint8_t> out(2 + size + 2 + serverData.size() + ns_.size());
    out[0] = static_cast<std::uint8_t>(size);
    out[1] = static_cast<std::uint8_t>(size >> 8);
    unsigned char* p = out.data() + 2;
    i2d_X509(serverCert_, &p);
    p[0] = static_cast<std::uint8_t>(serverData.size());
    p[1] = static_cast<std::uint8_t>(serverData.size() >> 8);
    if (!serverData.empty()) std::memcpy(p + 2, serverData.data(), serverData.size());
    std::memcpy(p + 2 + serverData.size(), ns_.data(), ns_.size());
    return out;
}

bool CertificateServerAuth::readRequest(const std::uint8_t* r, std::size_t length, std::string& error) {
    if (length < 24 || (r[0] | r[1] << 8) != 470) {
        error = "request: bad tag or length";
        return false;
    }
    userId_ = le32(r + 2);
    std::uint8_t both[32];
    std::memcpy(both, ns_.data(), 16);
    std::memcpy(both + 16, r + 6, 16);
    const std::size_t d = r[22] | r[23] << 8;
    if (d > length - 24) {
        error = "request: certificate length past the end";
        return false;
    }
    const unsigned char* p = r + 24;
    X509_free(userCert_);
    userCert_ = d2i_X509(nullptr, &p, static_cast<long>(d));
    if (!userCert_ || p != r + 24 + d) {
        error = "request: no user certificate";
        return false;
    }
    // The names alone do not tell an authority apart from a stranger of the
    // same name: the authority's key must have signed the certificate.
    if (authority_ && (X509_check_issued(authority_, userCert_) != X509_V_OK ||
                       X509_verify(userCert_, X509_get0_pubkey(authority_)) != 1)) {
        error = "request: the user certificate is not the authority's";
        return false;
    }
    EVP_PKEY* userKey = X509_get0_pubkey(userCert_);
    const std::size_t signatureSize = userKey ? static_cast<std::size_t>(EVP_PKEY_get_size(userKey)) : 0;
    const std::size_t blockSize = static_cast<std::size_t>(EVP_PKEY_get_size(serverKey_));
    if (signatureSize == 0 || length != 24 + d + signatureSize + blockSize) {
        error = "request: length does not match the keys";
        return false;
    }
    std::uint8_t digest[32];
    SHA256(both, sizeof both, digest);
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(userKey, nullptr);
    const bool verified = v && EVP_PKEY_verify_init(v) == 1 && EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING) == 1 &&
                          EVP_PKEY_verify(v, r + 24 + d, signatureSize, digest, sizeof digest) == 1;
    EVP_PKEY_CTX_free(v);
    if (!verified) {
        error = "request: the signature does not verify";
        return false;
    }
    std::vector<std::uint8_t> plain;
    if (!rsa(serverKey_, false, r + 24 + d + signatureSize, blockSize, plain) || plain.size() != 64 ||
        le32(plain.data()) != userId_) {
        OPENSSL_cleanse(plain.data(), plain.size());
        error = "request: the key block does not open";
        return false;
    }
    std::memcpy(kc_.data(), plain.data() + 4, 32);
    std::memcpy(nc_.data(), plain.data() + 36, 16);
    machineId_ = le32(plain.data() + 52);
    OPENSSL_cleanse(plain.data(), plain.size());
    return true;
}

std::vector<std::uint8_t> CertificateServerAuth::buildAuthMessage(std::uint32_t x) {
    RAND_bytes(ks_.data(), static_cast<int>(ks_.size()));
    std::uint8_t block[52];
    putLe32(block, x);
    std::memcpy(block + 4, ks_.data(), 32);
    std::memcpy(block + 36, nc_.data(), 16);
    std::vector<std::uint8_t> sealed;
    rsa(X509_get0_pubkey(userCert_), true, block, sizeof block, sealed);
    OPENSSL_cleanse(block, sizeof block);
    // The client reads at least 128 bytes.
    std::vector<std::uint8_t> out(std::max<std::size_t>(128, 4 + sealed.size()), 0);
    putLe32(out.data(), x);
    if (!sealed.empty()) std::memcpy(out.data() + 4, sealed.data(), sealed.size());

    std::uint8_t salt[32], ikm[64];
    std::memcpy(salt, nc_.data(), 16);
    std::memcpy(salt + 16, ns_.data(), 16);
    std::memcpy(ikm, kc_.data(), 32);
    std::memcpy(ikm + 32, ks_.data(), 32);
    EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    std::size_t size = keys_.size();
    if (!h || EVP_PKEY_derive_init(h) != 1 || EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set1_hkdf_salt(h, salt, 32) != 1 || EVP_PKEY_CTX_set1_hkdf_key(h, ikm, 64) != 1 ||
        EVP_PKEY_CTX_add1_hkdf_info(h, salt, 32) != 1 || EVP_PKEY_derive(h, keys_.data(), &size) != 1)
        keys_.fill(0);
    EVP_PKEY_CTX_free(h);
    OPENSSL_cleanse(ikm, sizeof ikm);
    return out;
}

}  // namespace corvan::sim
