#include "client/core/auth/auth_pki.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "client/core/auth/auth_bytes.h"

namespace corvan::client {

using namespace corvan::crypto;
using namespace corvan::client::authbytes;

namespace {

X509* fromDer(const std::uint8_t* der, std::size_t length) {
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
    // Trailing bytes behind the certificate make it no certificate of ours.
    if (x && p != der + length) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

std::vector<std::uint8_t> toDer(X509* x) {
    const int size = i2d_X509(x, nullptr);
    if (size <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    return der;
}

bool isAuthority(X509* x) { return (X509_get_extension_flags(x) & EXFLAG_CA) != 0; }

// Size in bytes of the certificate's RSA key; 0 when it has none.
std::size_t rsaKeySize(X509* x) {
    EVP_PKEY* key = X509_get0_pubkey(x);
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return 0;
    return static_cast<std::size_t>(EVP_PKEY_get_size(key));
}

// Validity of a failed check, in the numbering 1 (rejected) to 10 (CA
// expired); 64 when it is none of them.
int validityOf(int error, int depth) {
    switch (error) {
        case X509_V_ERR_CERT_REJECTED: return 1;
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return 2;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return 3;
        case X509_V_ERR_INVALID_CA: return 4;
        case X509_V_ERR_INVALID_PURPOSE: return 5;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return 6;
        case X509_V_ERR_CERT_REVOKED: return 7;
        case X509_V_ERR_PATH_LENGTH_EXCEEDED: return 8;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return depth > 0 ? 10 : 9;
        default: return 64;
    }
}

}  // namespace

int validateServerCertificate(X509* server, X509* authority) {
    if (!authority) return kAuthNoAuthority;
    if (!server) return kAuthCertInvalid;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    int validity = 64;
    if (store && ctx && X509_STORE_add_cert(store, authority) == 1 &&
        X509_STORE_CTX_init(ctx, store, server, nullptr) == 1) {
        if (X509_verify_cert(ctx) == 1) {
            validity = 0;
        } else {
            validity = validityOf(X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx));
        }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    if (validity == 0) return kAuthOk;
    if (validity >= 1 && validity <= 10) return 1364 + validity;
    return 1375;
}

bool PassphrasePrompt::providePin(const std::string&, platform::SecretString& pin) {
    ++requests_;
    if (used_) return false;
    used_ = true;
    pin = passphrase_;
    return true;
}

void AuthPKI::X509Free::operator()(X509* x) const { X509_free(x); }

AuthPKI::AuthPKI(std::string modulePath) : modulePath_(std::move(modulePath)) {}

AuthPKI::~AuthPKI() = default;

int AuthPKI::prepare(std::uint32_t userId, std::uint32_t serverAddress, std::uint32_t machineId, int, int,
                     token::LoginType* login, const std::uint8_t* certHash, const std::string& passphrase, bool) {
    if (!login) throw AuthTextError("Z_ERR_TOVI_IS_NULL");
    if (serverAddress == 0) return kAuthNoServer;
    x_ = serverAddress;
    userId_ = userId;
    login_ = login;
    machineId_ = machineId;
    passphrase_.assign(passphrase);
    haveCertHash_ = certHash != nullptr;
    if (certHash) std::memcpy(certHash_.data(), certHash, certHash_.size());

    if (digest_) crlib_remove_handle(digest_);
    digest_ = nullptr;
    if (crlib_create_handle(&digest_, "sha256") != CRLIB_OK) {
        digest_ = nullptr;
        return kAuthDigestSetup;
    }
    int32_t op = OP_HASH;
    if (crlib_control(digest_, CTRL_SET, CTRL_OPERATION, &op, nullptr) != CRLIB_OK) return kAuthKeyDerivation;

    std::uint8_t serial[6] = {};
    if (login->GetModuleSerial(serial) != 0) return kAuthModuleSerial;
    static const char hex[] = "0123456789ABCDEF";
    std::string serialText;
    for (std::uint8_t b : serial) {
        serialText.push_back(hex[b >> 4]);
        serialText.push_back(hex[b & 15]);
    }

    std::string error;
    // The old module goes first: a second load of the same library would
    // share its initialisation, which the old one's teardown then ends.
    module_.reset();
    module_ = pkcs11::Module::load(modulePath_, error);
    if (!module_) return kAuthPkcs11Store;
    const auto stores = module_->keyStores();
    const pkcs11::KeyStore* chosen = nullptr;
    for (const auto& s : stores)
        if (s.id.find(serialText) != std::string::npos) chosen = &s;  // the last match counts
    if (!chosen) return kAuthPkcs11Store;
    const std::string id = pkcs11::lookupStore(stores, chosen->name);
    const pkcs11::KeyStore* opened = nullptr;
    for (const auto& s : stores)
        if (s.id == id) opened = &s;
    std::vector<pkcs11::Entry> entries;
    if (!opened || !module_->entries(*opened, entries)) return kAuthStoreInvalid;
    store_ = *opened;

    userCert_.reset();
    authority_.reset();
    userKeyId_.clear();
    for (const auto& e : entries) {
        if (!e.hasKey) return kAuthCertInvalid;
        X509Ptr cert(fromDer(e.certificate.data(), e.certificate.size()));
        if (!cert) return kAuthCertInvalid;
        if (isAuthority(cert.get())) {
            if (authority_) continue;
            std::uint8_t sha1[SHA_DIGEST_LENGTH];
            SHA1(e.certificate.data(), e.certificate.size(), sha1);
            if (!haveCertHash_ || std::memcmp(sha1, certHash_.data(), sizeof sha1) != 0) authority_ = std::move(cert);
        } else if (!userCert_) {
            userCert_ = std::move(cert);
            userKeyId_ = e.keyId;
        }
    }
    return userCert_ ? kAuthOk : kAuthCertNotFound;
}

int AuthPKI::writeClientIdentity(std::uint8_t* out, std::size_t& length) {
    length = 0;
    if (!authority_) return kAuthOk;
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(authority_.get());
    authorityKeyId_.clear();
    if (ski) authorityKeyId_.assign(ASN1_STRING_get0_data(ski), ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski));
    if (!out) throw AuthTextError("Z_ERR_BUFFER_IS_NULL");
    putU16(out, static_cast<std::uint16_t>(authorityKeyId_.size()));
    if (!authorityKeyId_.empty()) std::memcpy(out + 2, authorityKeyId_.data(), authorityKeyId_.size());
    length = authorityKeyId_.size() + 2;
    return kAuthOk;
}

int AuthPKI::readServerHello(const std::uint8_t* data, std::size_t length) {
    if (length < kPkiHelloMin) throw AuthTextError("Z_ERR_SM_LEN_IS_SMALL");
    if (!data) throw AuthTextError("Z_ERR inp is null");
    // Every length is checked against what the payload holds before the
    // bytes behind it are read.
    std::size_t at = 0;
    const std::size_t certLength = getU16(data);
    at = 2;
    if (certLength > length - at) return kAuthCertInvalid;
    serverCert_.reset(fromDer(data + at, certLength));
    if (!serverCert_) return kAuthCertInvalid;
    at += certLength;
    if (length - at < 2) return kAuthCertInvalid;
    const std::size_t dataLength = getU16(data + at);
    at += 2;
    if (dataLength > length - at || length - at - dataLength < kNonceSize) return kAuthCertInvalid;
    serverData_.assign(data + at, data + at + dataLength);
    at += dataLength;
    std::memcpy(ns_.data(), data + at, kNonceSize);
    return validateServerCertificate(serverCert_.get(), authority_.get());
}

int AuthPKI::buildAuthRequest(std::uint8_t* out, std::size_t& length) {
    prompt_ = std::make_unique<PassphrasePrompt>(passphrase_);
    if (!out) throw AuthTextError("Z_ERR_BUFFER_IS_NULL");
    const std::size_t capacity = length;
    length = 0;
    if (capacity < 22) throw AuthTextError("Z_ERR_CP1_MSG_LEN_IS_SMALL");
    putU16(out, kPkiRequestTag);
    putU32(out + 2, userId_);
    randomFill(n2_.data(), n2_.size());
    std::memcpy(out + 6, n2_.data(), n2_.size());
    if (!userCert_) return kAuthCertInvalid;
    const std::vector<std::uint8_t> der = toDer(userCert_.get());
    const std::size_t signatureSize = rsaKeySize(userCert_.get());
    const std::size_t encryptedSize = serverCert_ ? rsaKeySize(serverCert_.get()) : 0;
    // A certificate that leaves no room for the signature and the key block
    // in the message cannot be sent.
    if (der.empty() || der.size() > 0xFFFF || 24 + der.size() + signatureSize + encryptedSize > capacity)
        return kAuthCertInvalid;
    putU16(out + 22, static_cast<std::uint16_t>(der.size()));
    std::memcpy(out + 24, der.data(), der.size());

    randomFill(nc_.data(), nc_.size());
    randomFill(kc_.data(), kc_.size());
    platform::WipedBytes<64> plain;
    putU32(plain.bytes, userId_);
    std::memcpy(plain.bytes + 4, kc_.data(), 32);
    std::memcpy(plain.bytes + 36, nc_.data(), 16);
    putU32(plain.bytes + 52, machineId_);
    randomFill(plain.bytes + 56, 8);

    if (signatureSize == 0 || !module_) return kAuthSignFail;
    std::uint8_t signed_[32];
    std::memcpy(signed_, ns_.data(), 16);
    std::memcpy(signed_ + 16, n2_.data(), 16);
    std::uint8_t digest[32];
    if (sha256Digest(signed_, sizeof signed_, digest) != kAuthOk) return kAuthKeyDerivation;
    const auto signature = module_->signRaw(store_, userKeyId_, digest, sizeof digest, *prompt_);
    if (signature.size() != signatureSize) return kAuthSignFail;

    if (!serverCert_) return kAuthCertInvalid;
    if (encryptedSize == 0) return kAuthEncryptFail;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(serverCert_.get()), nullptr);
    std::vector<std::uint8_t> encrypted(encryptedSize);
    std::size_t encryptedLength = encrypted.size();
    const bool encryptedOk = ctx && EVP_PKEY_encrypt_init(ctx) == 1 &&
                             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                             EVP_PKEY_encrypt(ctx, encrypted.data(), &encryptedLength, plain.bytes, 64) == 1 &&
                             encryptedLength == encryptedSize;
    EVP_PKEY_CTX_free(ctx);
    if (!encryptedOk) return kAuthEncryptFail;

    std::memcpy(out + 24 + der.size(), signature.data(), signatureSize);
    std::memcpy(out + 24 + der.size() + signatureSize, encrypted.data(), encryptedSize);
    length = 24 + der.size() + signatureSize + encryptedSize;
    return kAuthOk;
}

int AuthPKI::processAuthMessage(const std::uint8_t* payload, std::size_t length) {
    if (length < kPkiAuthMessageMin) throw AuthTextError("Z_ERR nLen is Small");
    if (!payload) throw AuthTextError("Z_ERR inp is null");
    x_ = getU32(payload);
    const std::size_t keySize = userCert_ ? rsaKeySize(userCert_.get()) : 0;
    // Of the bytes behind X at most 1,024 are considered; the block is the
    // user key's size, and a message too short to hold it is refused.
    if (keySize == 0 || keySize > 1024 || length - 4 < keySize || !module_) return kAuthDecryptFail;
    if (!prompt_) prompt_ = std::make_unique<PassphrasePrompt>(passphrase_);
    platform::SecureBytes plain;
    if (!module_->decrypt(store_, userKeyId_, payload + 4, keySize, plain, *prompt_) || plain.size() < 52)
        return kAuthDecryptFail;
    if (getU32(plain.data()) != x_) return kAuthSessionValueEcho;
    if (std::memcmp(plain.data() + 36, nc_.data(), 16) != 0) return kAuthNonceEcho;
    std::memcpy(ks_.data(), plain.data() + 4, 32);

    platform::WipedBytes<32> salt;
    std::memcpy(salt.bytes, nc_.data(), 16);
    std::memcpy(salt.bytes + 16, ns_.data(), 16);
    platform::WipedBytes<64> ikm;
    std::memcpy(ikm.bytes, kc_.data(), 32);
    std::memcpy(ikm.bytes + 32, ks_.data(), 32);
    platform::WipedBytes<96> okm;
    const int result = hkdfSha256(salt.bytes, 32, ikm.bytes, 64, salt.bytes, 32, okm.bytes, 96);
    if (result != kAuthOk) return kAuthKeyDerivation;
    std::memcpy(sessionKey1_.data(), okm.bytes, 32);
    std::memcpy(sessionKey2_.data(), okm.bytes + 32, 32);
    std::memcpy(sessionKey3_.data(), okm.bytes + 64, 32);
    return kAuthOk;
}

int AuthPKI::buildAuthResponse(std::uint8_t*, const std::uint8_t*) { return kAuthOk; }

int AuthPKI::copyKey(const std::array<std::uint8_t, kSessionKeySize>& key, std::uint8_t* out, std::size_t length) {
    if (length < kSessionKeySize) throw AuthTextError("Z_ERR nLen is less than 32");
    if (!out) throw AuthTextError("Z_ERR out is null");
    std::memcpy(out, key.data(), key.size());
    return kAuthOk;
}

int AuthPKI::getSessionKey1(std::uint8_t* out, std::size_t length) { return copyKey(sessionKey1_, out, length); }
int AuthPKI::getSessionKey2(std::uint8_t* out, std::size_t length) { return copyKey(sessionKey2_, out, length); }
int AuthPKI::getSessionKey3(std::uint8_t* out, std::size_t length) { return copyKey(sessionKey3_, out, length); }

int AuthPKI::setPresharedKey(const std::uint8_t*) { return kAuthOk; }

}  // namespace corvan::client
