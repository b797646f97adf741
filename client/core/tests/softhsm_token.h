// Test helpers for the certificate login: RSA keys and X.509 certificates
// made with OpenSSL at test time, and a SoftHSM2 token in a temporary
// folder (its own SOFTHSM2_CONF) filled through the PKCS#11 interface.
#pragma once

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace corvan::client::testing {

inline const char* softHsmModulePath() {
    static const char* candidates[] = {"/usr/lib/softhsm/libsofthsm2.so",
                                       "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};
    for (const char* p : candidates)
        if (::access(p, R_OK) == 0) return p;
    return nullptr;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

inline PkeyPtr makeRsaKey(unsigned bits) { return PkeyPtr(EVP_RSA_gen(bits)); }

struct CertSpec {
    std::string commonName;
    EVP_PKEY* key = nullptr;       // the subject's key
    X509* issuer = nullptr;        // null: self-signed
    EVP_PKEY* issuerKey = nullptr; // null: the subject's key
    bool authority = false;
    long notBeforeDays = -1;
    long notAfterDays = 365;
    long serial = 1;
};

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

inline CertPtr makeCertificate(const CertSpec& spec) {
    CertPtr cert(X509_new());
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
    X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterDays * 86400L);
    X509_set_pubkey(x, spec.key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                               -1, -1, 0);
    X509* issuer = spec.issuer ? spec.issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    addExtension(x, issuer, NID_basic_constraints, spec.authority ? "critical,CA:TRUE" : "CA:FALSE");
    addExtension(x, issuer, NID_subject_key_identifier, "hash");
    if (spec.authority) addExtension(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(x, spec.issuerKey ? spec.issuerKey : spec.key, EVP_sha256());
    return cert;
}

inline std::vector<std::uint8_t> derOf(X509* x) {
    std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_X509(x, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    return der;
}

inline std::vector<std::uint8_t> bnParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_clear_free(bn);
    return out;
}

// A SoftHSM2 token store in a temporary folder. Tokens are set up and
// filled through the module's own interface; the module is finalised again
// once a token is written, so the code under test loads it afresh.
class SoftHsm {
public:
    SoftHsm() {
        char tmpl[] = "/tmp/corvan-softhsm-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        std::filesystem::create_directory(dir_ + "/tokens");
        std::ofstream(dir_ + "/softhsm2.conf") << "directories.tokendir = " << dir_ << "/tokens\n"
                                               << "objectstore.backend = file\nlog.level = ERROR\n";
        ::setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
        const char* path = softHsmModulePath();
        if (!path) return;
        lib_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!lib_) return;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib_, "C_GetFunctionList"));
        if (get && get(&f_) != CKR_OK) f_ = nullptr;
    }
    ~SoftHsm() {
        if (lib_) ::dlclose(lib_);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    SoftHsm(const SoftHsm&) = delete;
    SoftHsm& operator=(const SoftHsm&) = delete;

    bool usable() const { return f_ != nullptr; }
    std::string modulePath() const { return softHsmModulePath(); }

    struct Object {
        std::string label;
        std::vector<std::uint8_t> id;
        X509* cert = nullptr;      // a certificate object
        EVP_PKEY* key = nullptr;   // a private key object (and its public half)
    };

    // Sets up a new token with the label and user PIN and writes the objects
    // in order. False on any module failure.
    bool addToken(const std::string& label, const std::string& userPin, const std::vector<Object>& objects) {
        if (!f_ || f_->C_Initialize(nullptr) != CKR_OK) return false;
        const bool ok = fill(label, userPin, objects);
        f_->C_Finalize(nullptr);
        return ok;
    }

private:
    bool fill(const std::string& label, const std::string& userPin, const std::vector<Object>& objects) {
        CK_ULONG count = 0;
        if (f_->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return false;
        std::vector<CK_SLOT_ID> slots(count);
        if (f_->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) return false;
        CK_SLOT_ID free = 0;
        bool found = false;
        for (CK_SLOT_ID s : slots) {
            CK_TOKEN_INFO info{};
            if (f_->C_GetTokenInfo(s, &info) == CKR_OK && !(info.flags & CKF_TOKEN_INITIALIZED)) {
                free = s;
                found = true;
                break;
            }
        }
        if (!found) return false;
        CK_UTF8CHAR padded[32];
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, label.data(), std::min<std::size_t>(label.size(), 32));
        std::string so = "so-" + userPin;
        if (f_->C_InitToken(free, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(), padded) != CKR_OK)
            return false;
        // The module gives an initialised token a new slot number.
        CK_SLOT_ID slot = 0;
        found = false;
        count = 0;
        f_->C_GetSlotList(CK_TRUE, nullptr, &count);
        slots.assign(count, 0);
        f_->C_GetSlotList(CK_TRUE, slots.data(), &count);
        for (CK_SLOT_ID s : slots) {
            CK_TOKEN_INFO info{};
            if (f_->C_GetTokenInfo(s, &info) == CKR_OK && std::memcmp(info.label, padded, 32) == 0) {
                slot = s;
                found = true;
            }
        }
        if (!found) return false;
        CK_SESSION_HANDLE session = 0;
        if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return false;
        std::string pin = userPin;
        bool ok = f_->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size()) == CKR_OK &&
                  f_->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) == CKR_OK &&
                  f_->C_Logout(session) == CKR_OK &&
                  f_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) == CKR_OK;
        for (const auto& o : objects) {
            if (!ok) break;
            ok = (!o.cert || addCertificate(session, o)) && (!o.key || addKey(session, o));
        }
        f_->C_CloseSession(session);
        return ok;
    }

    bool addCertificate(CK_SESSION_HANDLE session, const Object& o) {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        auto der = derOf(o.cert);
        std::vector<std::uint8_t> subject(static_cast<std::size_t>(i2d_X509_NAME(X509_get_subject_name(o.cert), nullptr)));
        unsigned char* p = subject.data();
        i2d_X509_NAME(X509_get_subject_name(o.cert), &p);
        std::string label = o.label;
        std::vector<std::uint8_t> id = o.id;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_PRIVATE, &no, sizeof no},
                            {CKA_LABEL, label.data(), label.size()},
                            {CKA_ID, id.data(), id.size()},
                            {CKA_SUBJECT, subject.data(), subject.size()},
                            {CKA_VALUE, der.data(), der.size()}};
        CK_OBJECT_HANDLE h = 0;
        return f_->C_CreateObject(session, t, sizeof t / sizeof t[0], &h) == CKR_OK;
    }

    bool addKey(CK_SESSION_HANDLE session, const Object& o) {
        CK_OBJECT_CLASS priv = CKO_PRIVATE_KEY, pub = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        auto n = bnParam(o.key, OSSL_PKEY_PARAM_RSA_N), e = bnParam(o.key, OSSL_PKEY_PARAM_RSA_E),
             d = bnParam(o.key, OSSL_PKEY_PARAM_RSA_D), p = bnParam(o.key, OSSL_PKEY_PARAM_RSA_FACTOR1),
             q = bnParam(o.key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bnParam(o.key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
             dq = bnParam(o.key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bnParam(o.key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        std::string label = o.label;
        std::vector<std::uint8_t> id = o.id;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &priv, sizeof priv},      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                            {CKA_TOKEN, &yes, sizeof yes},        {CKA_PRIVATE, &yes, sizeof yes},
                            {CKA_SENSITIVE, &yes, sizeof yes},    {CKA_SIGN, &yes, sizeof yes},
                            {CKA_DECRYPT, &yes, sizeof yes},      {CKA_LABEL, label.data(), label.size()},
                            {CKA_ID, id.data(), id.size()},       {CKA_MODULUS, n.data(), n.size()},
                            {CKA_PUBLIC_EXPONENT, e.data(), e.size()}, {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                            {CKA_PRIME_1, p.data(), p.size()},    {CKA_PRIME_2, q.data(), q.size()},
                            {CKA_EXPONENT_1, dp.data(), dp.size()}, {CKA_EXPONENT_2, dq.data(), dq.size()},
                            {CKA_COEFFICIENT, qi.data(), qi.size()}};
        CK_OBJECT_HANDLE h = 0;
        if (f_->C_CreateObject(session, t, sizeof t / sizeof t[0], &h) != CKR_OK) return false;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE u[] = {{CKA_CLASS, &pub, sizeof pub},         {CKA_KEY_TYPE, &rsa, sizeof rsa},
                            {CKA_TOKEN, &yes, sizeof yes},         {CKA_PRIVATE, &no, sizeof no},
                            {CKA_VERIFY, &yes, sizeof yes},        {CKA_ENCRYPT, &yes, sizeof yes},
                            {CKA_LABEL, label.data(), label.size()}, {CKA_ID, id.data(), id.size()},
                            {CKA_MODULUS, n.data(), n.size()},     {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
        return f_->C_CreateObject(session, u, sizeof u / sizeof u[0], &h) == CKR_OK;
    }

    std::string dir_;
    void* lib_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

}  // namespace corvan::client::testing
