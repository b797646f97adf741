// The certificate login against a SoftHSM2 token: the PKCS#11 layer, the
// selection of the user and authority certificates, server certificate
// validation, and the whole exchange checked against a server side written
// here with OpenSSL alone.
#include "client/core/auth/auth_pki.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <cstring>
#include <map>

#include "client/core/auth/pkcs11_store.h"
#include "client/core/tests/softhsm_token.h"
#include "crypto/crlib.h"
#include "token/tests/aes_slot_login.h"

namespace corvan::client {
namespace {

using testing::CertPtr;
using testing::CertSpec;
using testing::PkeyPtr;
using testing::SoftHsm;

constexpr const char* kPin = "7391";
// The simulated token's module serial (6 bytes of 0x5A) as text.
constexpr const char* kSerialText = "5A5A5A5A5A5A";

// Keys are slow to make: a few made once, shared by every test.
EVP_PKEY* key(int n) {
    static std::map<int, PkeyPtr> keys;
    auto& k = keys[n];
    if (!k) k = testing::makeRsaKey(2048);
    return k.get();
}

struct Pki {
    CertPtr authority = testing::makeCertificate({"Corvan Test Authority", key(0), nullptr, nullptr, true, -1, 3650, 1});
    CertPtr server = testing::makeCertificate({"server", key(1), authority.get(), key(0), false, -1, 365, 2});
    CertPtr user = testing::makeCertificate({"user one", key(2), authority.get(), key(0), false, -1, 365, 3});
    CertPtr user2 = testing::makeCertificate({"user two", key(3), authority.get(), key(0), false, -1, 365, 4});
    CertPtr otherAuthority = testing::makeCertificate({"Other Authority", key(4), nullptr, nullptr, true, -1, 3650, 5});
};

Pki& pki() {
    static Pki p;
    return p;
}

std::vector<std::uint8_t> sha1Of(X509* x) {
    auto der = testing::derOf(x);
    std::vector<std::uint8_t> out(SHA_DIGEST_LENGTH);
    SHA1(der.data(), der.size(), out.data());
    return out;
}

class RefusingPins : public pkcs11::PinSource {
public:
    bool providePin(const std::string&, platform::SecretString&) override { return false; }
};

class CertificateLogin : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hsm_.usable()) GTEST_SKIP() << "SoftHSM2 is not installed";
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
    }
    void TearDown() override {
        if (hsm_.usable()) crypto::crlib_finalize();
    }

    // The usual token: the authority (with its key), the user's certificate
    // and key.
    std::vector<SoftHsm::Object> usualObjects() {
        return {{"a-authority", {0xA0}, pki().authority.get(), key(0)}, {"b-user", {0x01}, pki().user.get(), key(2)}};
    }

    SoftHsm hsm_;
    token::testing::AesSlotLogin login_{token::kKindTovi3};
};

// ---- the PKCS#11 layer -------------------------------------------------------

TEST_F(CertificateLogin, ModuleListsStoresAndEntriesInLabelOrder) {
    ASSERT_TRUE(hsm_.addToken("other token", kPin, {{"x", {0x09}, pki().user2.get(), key(3)}}));
    ASSERT_TRUE(hsm_.addToken(std::string("CV ") + kSerialText, kPin,
                              {{"c-user2", {0x02}, pki().user2.get(), key(3)},
                               {"a-authority", {0xA0}, pki().authority.get(), nullptr},
                               {"b-user", {0x01}, pki().user.get(), key(2)}}));
    std::string error;
    auto module = pkcs11::Module::load(hsm_.modulePath(), error);
    ASSERT_TRUE(module) << error;
    auto stores = module->keyStores();
    ASSERT_EQ(stores.size(), 2u);
    const pkcs11::KeyStore* ours = nullptr;
    for (const auto& s : stores)
        if (s.name == std::string("CV ") + kSerialText) ours = &s;
    ASSERT_NE(ours, nullptr);
    EXPECT_NE(ours->id.find(kSerialText), std::string::npos);
    EXPECT_EQ(ours->id.rfind("pkcs11:", 0), 0u);

    std::vector<pkcs11::Entry> entries;
    ASSERT_TRUE(module->entries(*ours, entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "a-authority");
    EXPECT_FALSE(entries[0].hasKey);
    EXPECT_EQ(entries[1].label, "b-user");
    EXPECT_TRUE(entries[1].hasKey);
    EXPECT_EQ(entries[1].certificate, testing::derOf(pki().user.get()));
    EXPECT_EQ(entries[2].keyId, std::vector<std::uint8_t>{0x02});
}

TEST_F(CertificateLogin, RawSignatureAndDecryptionMatchOpenSsl) {
    ASSERT_TRUE(hsm_.addToken("signer", kPin, usualObjects()));
    std::string error;
    auto module = pkcs11::Module::load(hsm_.modulePath(), error);
    ASSERT_TRUE(module) << error;
    auto stores = module->keyStores();
    ASSERT_EQ(stores.size(), 1u);

    PassphrasePrompt prompt{platform::SecretString(kPin)};
    std::uint8_t digest[32];
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto signature = module->signRaw(stores[0], {0x01}, digest, sizeof digest, prompt);
    ASSERT_EQ(signature.size(), 256u);
    // The signature holds the digest as given, without a DigestInfo.
    EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key(2), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_recover_init(v), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING), 1);
    std::uint8_t recovered[256];
    std::size_t recoveredLength = sizeof recovered;
    ASSERT_EQ(EVP_PKEY_verify_recover(v, recovered, &recoveredLength, signature.data(), signature.size()), 1);
    EVP_PKEY_CTX_free(v);
    EXPECT_EQ(std::vector<std::uint8_t>(recovered, recovered + recoveredLength),
              std::vector<std::uint8_t>(digest, digest + 32));

    std::uint8_t message[64];
    for (int i = 0; i < 64; ++i) message[i] = static_cast<std::uint8_t>(0xC0 ^ i);
    EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(key(2), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(e), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING), 1);
    std::uint8_t sealed[256];
    std::size_t sealedLength = sizeof sealed;
    ASSERT_EQ(EVP_PKEY_encrypt(e, sealed, &sealedLength, message, sizeof message), 1);
    EVP_PKEY_CTX_free(e);
    platform::SecureBytes plain;
    ASSERT_TRUE(module->decrypt(stores[0], {0x01}, sealed, sealedLength, plain, prompt));
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.end()), std::vector<std::uint8_t>(message, message + 64));
    // One PIN for the whole login: the module stays logged in.
    EXPECT_EQ(prompt.requests(), 1);
    EXPECT_TRUE(prompt.passphraseUsed());
}

TEST_F(CertificateLogin, WrongOrRefusedPinSignsNothing) {
    ASSERT_TRUE(hsm_.addToken("signer", kPin, usualObjects()));
    std::string error;
    auto module = pkcs11::Module::load(hsm_.modulePath(), error);
    ASSERT_TRUE(module) << error;
    auto stores = module->keyStores();
    ASSERT_EQ(stores.size(), 1u);
    std::uint8_t digest[32] = {1};
    RefusingPins refusing;
    EXPECT_TRUE(module->signRaw(stores[0], {0x01}, digest, 32, refusing).empty());
    PassphrasePrompt wrong{platform::SecretString("0000")};
    EXPECT_TRUE(module->signRaw(stores[0], {0x01}, digest, 32, wrong).empty());
    // The prompt answers once; the second request is refused.
    EXPECT_TRUE(module->signRaw(stores[0], {0x01}, digest, 32, wrong).empty());
    EXPECT_EQ(wrong.requests(), 2);
    PassphrasePrompt right{platform::SecretString(kPin)};
    EXPECT_TRUE(module->signRaw(stores[0], {0x77}, digest, 32, right).empty()) << "no key with that ID";
}

TEST(Pkcs11Load, MissingOrForeignObjectIsRefused) {
    std::string error;
    EXPECT_FALSE(pkcs11::Module::load("", error));
    EXPECT_FALSE(pkcs11::Module::load("/nonexistent/module.so", error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(pkcs11::Module::load("libc.so.6", error));
}

TEST(Pkcs11Lookup, ShortNamesAndLookupOrder) {
    // MD5("") = d41d8cd98f00b204e9800998ecf8427e, MD5("abc") = ...7f72.
    EXPECT_EQ(pkcs11::shortStoreName(""), "427e");
    EXPECT_EQ(pkcs11::shortStoreName("abc"), "7f72");
    const std::vector<pkcs11::KeyStore> stores = {
        {1, "abc", "Token Alpha"}, {2, "", "token beta 7F"}, {3, "x", "Gamma"}};
    struct Case {
        const char* name;
        const char* id;
    } cases[] = {
        {"427e", ""},      // exact short form of the second store
        {"7F7", "abc"},    // contained in a short form, any case
        {"gamma", "x"},    // contained in a name, any case
        {"beta", ""},      // the name of the second store
        {"nothing", nullptr},
    };
    for (const auto& c : cases) {
        const std::string found = pkcs11::lookupStore(stores, c.name);
        if (c.id) {
            EXPECT_EQ(found, c.id) << c.name;
        } else {
            EXPECT_TRUE(found.empty()) << c.name;
        }
    }
}

// ---- server certificate validation ------------------------------------------

TEST(ServerCertificate, ValidatedAgainstTheAuthorityAlone) {
    auto& p = pki();
    CertPtr expired = testing::makeCertificate({"old server", key(1), p.authority.get(), key(0), false, -30, -1, 10});
    CertPtr early = testing::makeCertificate({"early server", key(1), p.authority.get(), key(0), false, 5, 30, 11});
    CertPtr foreign = testing::makeCertificate({"foreign", key(1), p.otherAuthority.get(), key(4), false, -1, 30, 12});
    CertPtr selfSigned = testing::makeCertificate({"self", key(1), nullptr, nullptr, false, -1, 30, 13});
    CertPtr oldAuthority = testing::makeCertificate({"Corvan Test Authority", key(0), nullptr, nullptr, true, -30, -1, 14});
    CertPtr underOld = testing::makeCertificate({"server", key(1), oldAuthority.get(), key(0), false, -1, 30, 15});
    // Issued in the authority's name but signed by another key.
    CertPtr forged = testing::makeCertificate({"server", key(1), p.authority.get(), key(4), false, -1, 30, 16});
    struct Case {
        const char* what;
        X509* server;
        X509* authority;
        int code;
    } cases[] = {
        {"valid", p.server.get(), p.authority.get(), 0},
        {"expired", expired.get(), p.authority.get(), 1373},
        {"not yet valid", early.get(), p.authority.get(), 1373},
        {"other authority", foreign.get(), p.authority.get(), 1366},
        {"self-signed", selfSigned.get(), p.authority.get(), 1370},
        {"authority expired", underOld.get(), oldAuthority.get(), 1374},
        {"forged signature", forged.get(), p.authority.get(), 1367},
        {"no authority", p.server.get(), nullptr, 1018},
    };
    for (const auto& c : cases) EXPECT_EQ(validateServerCertificate(c.server, c.authority), c.code) << c.what;
}

// ---- the whole exchange -----------------------------------------------------

// The server's side, with OpenSSL only.
struct ServerSide {
    std::array<std::uint8_t, 16> ns{};
    std::array<std::uint8_t, 32> ks{};
    std::uint32_t x = 0x11223344;
    std::array<std::uint8_t, 16> nc{};
    std::array<std::uint8_t, 32> kc{};
    std::uint32_t userId = 0, machineId = 0;

    static std::vector<std::uint8_t> hello(X509* server, const std::vector<std::uint8_t>& data,
                                           const std::array<std::uint8_t, 16>& ns) {
        const auto der = testing::derOf(server);
        std::vector<std::uint8_t> out(2 + der.size() + 2 + data.size() + ns.size());
        std::uint8_t* p = out.data();
        p[0] = static_cast<std::uint8_t>(der.size());
        p[1] = static_cast<std::uint8_t>(der.size() >> 8);
        std::memcpy(p + 2, der.data(), der.size());
        p += 2 + der.size();
        p[0] = static_cast<std::uint8_t>(data.size());
        p[1] = static_cast<std::uint8_t>(data.size() >> 8);
        if (!data.empty()) std::memcpy(p + 2, data.data(), data.size());
        std::memcpy(p + 2 + data.size(), ns.data(), ns.size());
        return out;
    }

    // Checks the request and keeps what it carries; "" when it is sound.
    std::string readRequest(const std::uint8_t* r, std::size_t length) {
        if (length < 24 || (r[0] | r[1] << 8) != 470) return "tag";
        std::memcpy(&userId, r + 2, 4);
        std::array<std::uint8_t, 16> n2;
        std::memcpy(n2.data(), r + 6, 16);
        const std::size_t d = r[22] | r[23] << 8;
        if (length != 24 + d + 256 + 256) return "length";
        const unsigned char* p = r + 24;
        CertPtr user(d2i_X509(nullptr, &p, static_cast<long>(d)));
        if (!user) return "certificate";
        std::uint8_t both[32], digest[32];
        std::memcpy(both, ns.data(), 16);
        std::memcpy(both + 16, n2.data(), 16);
        SHA256(both, 32, digest);
        EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(X509_get0_pubkey(user.get()), nullptr);
        EVP_PKEY_verify_init(v);
        EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
        const int verified = EVP_PKEY_verify(v, r + 24 + d, 256, digest, 32);
        EVP_PKEY_CTX_free(v);
        if (verified != 1) return "signature";
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key(1), nullptr);
        EVP_PKEY_decrypt_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        std::uint8_t plain[256];
        std::size_t plainLength = sizeof plain;
        const int opened = EVP_PKEY_decrypt(c, plain, &plainLength, r + 24 + d + 256, 256);
        EVP_PKEY_CTX_free(c);
        if (opened != 1 || plainLength != 64) return "key block";
        std::uint32_t echoedUser = 0;
        std::memcpy(&echoedUser, plain, 4);
        if (echoedUser != userId) return "user in block";
        std::memcpy(kc.data(), plain + 4, 32);
        std::memcpy(nc.data(), plain + 36, 16);
        std::memcpy(&machineId, plain + 52, 4);
        return "";
    }

    std::vector<std::uint8_t> authMessage(std::size_t length, std::uint32_t blockX, bool goodNonce) {
        std::uint8_t block[52];
        std::memcpy(block, &blockX, 4);
        std::memcpy(block + 4, ks.data(), 32);
        std::memcpy(block + 36, nc.data(), 16);
        if (!goodNonce) block[40] ^= 1;
        std::vector<std::uint8_t> out(length, 0xEE);
        std::memcpy(out.data(), &x, 4);
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key(2), nullptr);
        EVP_PKEY_encrypt_init(c);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        std::uint8_t sealed[256];
        std::size_t sealedLength = sizeof sealed;
        EVP_PKEY_encrypt(c, sealed, &sealedLength, block, sizeof block);
        EVP_PKEY_CTX_free(c);
        std::memcpy(out.data() + 4, sealed, std::min(sealedLength, length - 4));
        return out;
    }

    std::array<std::uint8_t, 96> sessionKeys() const {
        std::uint8_t salt[32], ikm[64];
        std::memcpy(salt, nc.data(), 16);
        std::memcpy(salt + 16, ns.data(), 16);
        std::memcpy(ikm, kc.data(), 32);
        std::memcpy(ikm + 32, ks.data(), 32);
        std::array<std::uint8_t, 96> okm{};
        EVP_PKEY_CTX* h = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        EVP_PKEY_derive_init(h);
        EVP_PKEY_CTX_set_hkdf_md(h, EVP_sha256());
        EVP_PKEY_CTX_set1_hkdf_salt(h, salt, 32);
        EVP_PKEY_CTX_set1_hkdf_key(h, ikm, 64);
        EVP_PKEY_CTX_add1_hkdf_info(h, salt, 32);
        std::size_t len = okm.size();
        EVP_PKEY_derive(h, okm.data(), &len);
        EVP_PKEY_CTX_free(h);
        return okm;
    }
};

std::array<std::uint8_t, 96> clientKeys(AuthPKI& auth) {
    std::array<std::uint8_t, 96> keys{};
    auth.getSessionKey1(keys.data(), 32);
    auth.getSessionKey2(keys.data() + 32, 32);
    auth.getSessionKey3(keys.data() + 64, 32);
    return keys;
}

TEST_F(CertificateLogin, FullExchangeGivesTheServersSessionKeys) {
    ASSERT_TRUE(hsm_.addToken(std::string("CV ") + kSerialText, kPin, usualObjects()));
    AuthPKI auth(hsm_.modulePath());
    ASSERT_EQ(auth.prepare(150, 0x0A000001, 0xCAFEF00D, 4, 5, &login_, nullptr, kPin, false), kAuthOk);
    ASSERT_NE(auth.authorityCertificate(), nullptr);
    EXPECT_EQ(X509_cmp(auth.userCertificate(), pki().user.get()), 0);

    std::uint8_t identity[64];
    std::size_t identityLength = 0;
    ASSERT_EQ(auth.writeClientIdentity(identity, identityLength), kAuthOk);
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(pki().authority.get());
    ASSERT_EQ(identityLength, 2u + static_cast<std::size_t>(ASN1_STRING_length(ski)));
    EXPECT_EQ(identity[0], ASN1_STRING_length(ski));
    EXPECT_EQ(std::memcmp(identity + 2, ASN1_STRING_get0_data(ski), identityLength - 2), 0);

    ServerSide server;
    for (int i = 0; i < 16; ++i) server.ns[i] = static_cast<std::uint8_t>(0x40 + i);
    for (int i = 0; i < 32; ++i) server.ks[i] = static_cast<std::uint8_t>(0x90 + i);
    const std::vector<std::uint8_t> data = {1, 2, 3};
    auto hello = ServerSide::hello(pki().server.get(), data, server.ns);
    ASSERT_EQ(auth.readServerHello(hello.data(), hello.size()), kAuthOk);
    EXPECT_EQ(auth.serverData(), data);

    std::vector<std::uint8_t> request(kPkiRequestCapacity);
    std::size_t length = request.size();
    ASSERT_EQ(auth.buildAuthRequest(request.data(), length), kAuthOk);
    ASSERT_EQ(server.readRequest(request.data(), length), "");
    EXPECT_EQ(server.userId, 150u);
    EXPECT_EQ(server.machineId, 0xCAFEF00Du);

    auto message = server.authMessage(4 + 256, server.x, true);
    ASSERT_EQ(auth.processAuthMessage(message.data(), message.size()), kAuthOk);
    EXPECT_EQ(clientKeys(auth), server.sessionKeys());
    ASSERT_NE(auth.prompt(), nullptr);
    EXPECT_EQ(auth.prompt()->requests(), 1);
    std::uint8_t none[4] = {};
    EXPECT_EQ(auth.buildAuthResponse(none, nullptr), kAuthOk);
}

TEST_F(CertificateLogin, AuthMessageChecks) {
    ASSERT_TRUE(hsm_.addToken(std::string("CV ") + kSerialText, kPin, usualObjects()));
    AuthPKI auth(hsm_.modulePath());
    ASSERT_EQ(auth.prepare(150, 0x0A000001, 7, 0, 1, &login_, nullptr, kPin, false), kAuthOk);
    ServerSide server;
    auto hello = ServerSide::hello(pki().server.get(), {}, server.ns);
    ASSERT_EQ(auth.readServerHello(hello.data(), hello.size()), kAuthOk);
    std::vector<std::uint8_t> request(kPkiRequestCapacity);
    std::size_t length = request.size();
    ASSERT_EQ(auth.buildAuthRequest(request.data(), length), kAuthOk);
    ASSERT_EQ(server.readRequest(request.data(), length), "");

    std::vector<std::uint8_t> short127(127, 0);
    try {
        auth.processAuthMessage(short127.data(), short127.size());
        ADD_FAILURE() << "127 bytes were taken";
    } catch (const AuthTextError& e) {
        EXPECT_STREQ(e.what(), "Z_ERR nLen is Small");
    }
    // 128 bytes pass the first check; with a 2048-bit key they cannot hold
    // the block, and the message is refused without reading past it.
    std::vector<std::uint8_t> exact128(128, 0);
    EXPECT_EQ(auth.processAuthMessage(exact128.data(), exact128.size()), kAuthDecryptFail);
    auto wrongX = server.authMessage(260, server.x + 1, true);
    EXPECT_EQ(auth.processAuthMessage(wrongX.data(), wrongX.size()), kAuthSessionValueEcho);
    auto wrongNonce = server.authMessage(260, server.x, false);
    EXPECT_EQ(auth.processAuthMessage(wrongNonce.data(), wrongNonce.size()), kAuthNonceEcho);
    auto garbage = std::vector<std::uint8_t>(260, 0x5C);
    EXPECT_EQ(auth.processAuthMessage(garbage.data(), garbage.size()), kAuthDecryptFail);
    // Bytes beyond the block are ignored.
    auto longer = server.authMessage(600, server.x, true);
    EXPECT_EQ(auth.processAuthMessage(longer.data(), longer.size()), kAuthOk);
    EXPECT_EQ(clientKeys(auth), server.sessionKeys());
}

TEST_F(CertificateLogin, SelectionRules) {
    auto& p = pki();
    const auto storedHash = sha1Of(p.authority.get());
    struct Case {
        const char* what;
        std::vector<SoftHsm::Object> objects;
        bool passStoredHash;
        int code;
        X509* user;
        X509* authority;
    } cases[] = {
        {"entry without a key before a good one",
         {{"a-lonely", {0x05}, p.user2.get(), nullptr}, {"b-user", {0x01}, p.user.get(), key(2)}}, false, 1004,
         nullptr, nullptr},
        {"two user certificates: the first",
         {{"a-user", {0x01}, p.user.get(), key(2)}, {"b-user2", {0x02}, p.user2.get(), key(3)}}, false, 0,
         p.user.get(), nullptr},
        {"authority with the stored hash passed over",
         {{"a-ca", {0xA0}, p.authority.get(), key(0)}, {"b-ca", {0xA1}, p.otherAuthority.get(), key(4)},
          {"c-user", {0x01}, p.user.get(), key(2)}},
         true, 0, p.user.get(), p.otherAuthority.get()},
        {"first authority kept without a stored hash",
         {{"a-ca", {0xA0}, p.authority.get(), key(0)}, {"b-ca", {0xA1}, p.otherAuthority.get(), key(4)},
          {"c-user", {0x01}, p.user.get(), key(2)}},
         false, 0, p.user.get(), p.authority.get()},
        {"no user certificate", {{"a-ca", {0xA0}, p.authority.get(), key(0)}}, false, 1003, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SoftHsm hsm;
        ASSERT_TRUE(hsm.addToken(std::string("CV ") + kSerialText, kPin, c.objects));
        AuthPKI auth(hsm.modulePath());
        EXPECT_EQ(auth.prepare(150, 1, 7, 0, 1, &login_, c.passStoredHash ? storedHash.data() : nullptr, kPin, false),
                  c.code);
        if (c.code != 0) continue;
        EXPECT_EQ(X509_cmp(auth.userCertificate(), c.user), 0);
        if (c.authority) {
            ASSERT_NE(auth.authorityCertificate(), nullptr);
            EXPECT_EQ(X509_cmp(auth.authorityCertificate(), c.authority), 0);
        } else {
            EXPECT_EQ(auth.authorityCertificate(), nullptr);
        }
    }
}

TEST_F(CertificateLogin, StoreChoiceAndSetupFailures) {
    ASSERT_TRUE(hsm_.addToken("CV 000000000000", kPin, usualObjects()));
    {
        AuthPKI auth(hsm_.modulePath());
        EXPECT_EQ(auth.prepare(150, 1, 7, 0, 1, &login_, nullptr, kPin, false), kAuthPkcs11Store)
            << "no store carries the token's serial";
        EXPECT_EQ(auth.prepare(150, 0, 7, 0, 1, &login_, nullptr, kPin, false), kAuthNoServer);
        EXPECT_THROW(auth.prepare(150, 1, 7, 0, 1, nullptr, nullptr, kPin, false), AuthTextError);
    }
    AuthPKI noModule("/nonexistent/pkcs11.so");
    EXPECT_EQ(noModule.prepare(150, 1, 7, 0, 1, &login_, nullptr, kPin, false), kAuthPkcs11Store);
    // Two stores carry the serial: the last one listed counts; either way
    // one of them is opened and a user certificate found.
    ASSERT_TRUE(hsm_.addToken(std::string("CV ") + kSerialText, kPin, usualObjects()));
    AuthPKI auth(hsm_.modulePath());
    EXPECT_EQ(auth.prepare(150, 1, 7, 0, 1, &login_, nullptr, kPin, false), kAuthOk);
}

TEST_F(CertificateLogin, HelloChecksAndServerValidation) {
    ASSERT_TRUE(hsm_.addToken(std::string("CV ") + kSerialText, kPin, usualObjects()));
    AuthPKI auth(hsm_.modulePath());
    ASSERT_EQ(auth.prepare(150, 1, 7, 0, 1, &login_, nullptr, kPin, false), kAuthOk);
    std::array<std::uint8_t, 16> ns{};
    const auto good = ServerSide::hello(pki().server.get(), {9, 9}, ns);
    const std::size_t der = good[0] | good[1] << 8;

    auto withU16 = [&](std::size_t at, std::size_t value) {
        auto h = good;
        h[at] = static_cast<std::uint8_t>(value);
        h[at + 1] = static_cast<std::uint8_t>(value >> 8);
        return h;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> hello;
        int code;
    } cases[] = {
        {"certificate length past the end", withU16(0, 0xFFFF), 1004},
        {"certificate length one short", withU16(0, der - 1), 1004},
        {"data length past the end", withU16(2 + der, 0xFFFF), 1004},
        {"no room for Ns", withU16(2 + der, 2 + 15), 1004},
        {"cut before the data length", std::vector<std::uint8_t>(good.begin(), good.begin() + 2 + der + 1), 1004},
        {"not a certificate", std::vector<std::uint8_t>(64, 0x30), 1004},
        {"good", good, 0},
    };
    for (const auto& c : cases) {
        // An exact-size copy, so that a read past the end shows under ASan.
        auto* exact = new std::uint8_t[c.hello.size()];
        std::memcpy(exact, c.hello.data(), c.hello.size());
        EXPECT_EQ(auth.readServerHello(exact, c.hello.size()), c.code) << c.what;
        delete[] exact;
    }
    std::vector<std::uint8_t> tiny(35, 0);
    EXPECT_THROW(auth.readServerHello(tiny.data(), tiny.size()), AuthTextError);

    CertPtr expired = testing::makeCertificate({"old", key(1), pki().authority.get(), key(0), false, -30, -1, 20});
    auto expiredHello = ServerSide::hello(expired.get(), {}, ns);
    EXPECT_EQ(auth.readServerHello(expiredHello.data(), expiredHello.size()), 1373);
    CertPtr foreign = testing::makeCertificate({"foreign", key(1), pki().otherAuthority.get(), key(4), false, -1, 30, 21});
    auto foreignHello = ServerSide::hello(foreign.get(), {}, ns);
    EXPECT_EQ(auth.readServerHello(foreignHello.data(), foreignHello.size()), 1366);
}

TEST_F(CertificateLogin, WithoutAnAuthorityNothingValidates) {
    std::array<std::uint8_t, 16> ns{};
    const auto good = ServerSide::hello(pki().server.get(), {9, 9}, ns);

    ASSERT_TRUE(hsm_.addToken(std::string("CV ") + kSerialText, kPin, {{"b-user", {0x01}, pki().user.get(), key(2)}}));
    AuthPKI noAuthority(hsm_.modulePath());
    ASSERT_EQ(noAuthority.prepare(150, 1, 7, 0, 1, &login_, nullptr, kPin, false), kAuthOk);
    std::uint8_t identity[8];
    std::size_t identityLength = 99;
    EXPECT_EQ(noAuthority.writeClientIdentity(identity, identityLength), kAuthOk);
    EXPECT_EQ(identityLength, 0u);
    EXPECT_EQ(noAuthority.readServerHello(good.data(), good.size()), 1018);
}

TEST_F(CertificateLogin, RequestThatDoesNotFitIsRefused) {
    ASSERT_TRUE(hsm_.addToken(std::string("CV ") + kSerialText, kPin, usualObjects()));
    AuthPKI auth(hsm_.modulePath());
    ASSERT_EQ(auth.prepare(150, 1, 7, 0, 1, &login_, nullptr, kPin, false), kAuthOk);
    std::array<std::uint8_t, 16> ns{};
    auto hello = ServerSide::hello(pki().server.get(), {}, ns);
    ASSERT_EQ(auth.readServerHello(hello.data(), hello.size()), kAuthOk);
    const std::size_t needed = 24 + testing::derOf(pki().user.get()).size() + 512;
    std::vector<std::uint8_t> request(needed);
    std::size_t length = needed - 1;
    EXPECT_EQ(auth.buildAuthRequest(request.data(), length), kAuthCertInvalid);
    EXPECT_EQ(length, 0u);
    length = needed;
    EXPECT_EQ(auth.buildAuthRequest(request.data(), length), kAuthOk);
    EXPECT_EQ(length, needed);
}

}  // namespace
}  // namespace corvan::client
