// The pre-shared login's cryptography against an independent server model:
// OpenSSL for AES, triple AES, SHA-256 and HKDF; the byte-oriented cipher
// class for the Tovi3 response block.
#include "client/core/auth/auth_preshared.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "crypto/crlib.h"
#include "crypto/vesk2.h"
#include "testsupport/hex.h"
#include "token/tests/aes_slot_login.h"

namespace corvan::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
using token::testing::AesSlotLogin;
using token::testing::opensslAesEcb;

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes slice(const std::uint8_t* p, std::size_t off, std::size_t n) { return Bytes(p + off, p + off + n); }

std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes opensslHkdf(const Bytes& salt, const Bytes& ikm, const Bytes& info, std::size_t length) {
    Bytes out(length);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    EXPECT_TRUE(ctx);
    std::size_t len = length;
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())), 1);
    EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

Bytes opensslSha256(const Bytes& in) {
    Bytes out(32);
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sha256(), nullptr);
    return out;
}

// Two-key triple AES in CBC, built from OpenSSL's AES block by the server
// model: E(K1) D(K2) E(K1) per block.
Bytes tripleAesCbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    Bytes out(in.size()), chain = iv;
    const std::uint8_t* k1 = key.data();
    const std::uint8_t* k2 = key.data() + 16;
    for (std::size_t off = 0; off < in.size(); off += 16) {
        Bytes block(in.begin() + long(off), in.begin() + long(off) + 16);
        if (encrypt) {
            for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
            block = opensslAesEcb(k1, block.data(), 16, true);
            block = opensslAesEcb(k2, block.data(), 16, false);
            block = opensslAesEcb(k1, block.data(), 16, true);
            chain = block;
        } else {
            Bytes c = block;
            block = opensslAesEcb(k1, block.data(), 16, false);
            block = opensslAesEcb(k2, block.data(), 16, true);
            block = opensslAesEcb(k1, block.data(), 16, false);
            for (int i = 0; i < 16; ++i) block[i] ^= chain[i];
            chain = c;
        }
        std::memcpy(out.data() + off, block.data(), 16);
    }
    return out;
}

class CrlibFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK); }
    void TearDown() override { crypto::crlib_finalize(); }
    std::mt19937 rng{2929};
};

// RFC 5869 appendix A, cases 1 and 3 (SHA-256).
TEST_F(CrlibFixture, HkdfMatchesRfc5869Vectors) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        const char* okm;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        Bytes ikm = corvan::testing::fromHex(c.ikm), salt = corvan::testing::fromHex(c.salt),
              info = corvan::testing::fromHex(c.info), want = corvan::testing::fromHex(c.okm);
        Bytes okm(want.size());
        ASSERT_EQ(hkdfSha256(salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(), info.size(), okm.data(),
                             okm.size()),
                  kAuthOk);
        EXPECT_EQ(okm, want);
    }
}

TEST_F(CrlibFixture, HkdfMatchesOpensslForSessionKeyShapes) {
    for (std::size_t ikmLength : {64u, 80u}) {
        Bytes salt = randomBytes(rng, 32), ikm = randomBytes(rng, ikmLength);
        Bytes okm(96);
        ASSERT_EQ(hkdfSha256(salt.data(), 32, ikm.data(), ikm.size(), salt.data(), 32, okm.data(), 96), kAuthOk);
        EXPECT_EQ(okm, opensslHkdf(salt, ikm, salt, 96));
    }
    std::uint8_t digest[32];
    Bytes data = randomBytes(rng, 16);
    ASSERT_EQ(sha256Digest(data.data(), 16, digest), kAuthOk);
    EXPECT_EQ(Bytes(digest, digest + 32), opensslSha256(data));
}

TEST_F(CrlibFixture, HkdfWithoutLibraryReportsDigestSetup) {
    crypto::crlib_finalize();
    Bytes salt(32, 1), ikm(64, 2), okm(96, 0xAA);
    EXPECT_EQ(hkdfSha256(salt.data(), 32, ikm.data(), 64, salt.data(), 32, okm.data(), 96), kAuthDigestSetup);
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
}

// One login of each kind, the server side played by the model.
struct LoginCase {
    const char* name;
    int kind;
    bool otp;
};

class PresharedLogin : public CrlibFixture, public ::testing::WithParamInterface<LoginCase> {
protected:
    static constexpr std::uint32_t kUser = 0x01020304, kServer = 0xC0A80101, kMachine = 0xDEADBEEF;
    static constexpr int kSlotA = 6, kSlotB = 7;  // zone slot 3

    void SetUp() override {
        CrlibFixture::SetUp();
        login = std::make_unique<AesSlotLogin>(GetParam().kind);
        keyA = randomBytes(rng, 16);
        keyB = randomBytes(rng, 16);
        zoneKey = randomBytes(rng, 16);
        psk = randomBytes(rng, 32);
        login->setSlotKey(kSlotA, keyA.data());
        login->setSlotKey(kSlotB, keyB.data());
        login->setSlotKey(kSlotA / 2, zoneKey.data());
        if (GetParam().kind == token::kKindUSF) {
            ASSERT_EQ(auth.setPresharedKey(psk.data()), kAuthOk);
        }
        ASSERT_EQ(auth.prepare(kUser, kServer, kMachine, kSlotA, kSlotB, login.get(), nullptr, "", false), kAuthOk);
    }

    // The server's view of the request block cipher.
    Bytes serverCipher(const Bytes& in, const Bytes& iv, bool encrypt) {
        switch (GetParam().kind) {
            case token::kKindTovi2:
                return tripleAesCbc(cat(keyA, keyB), iv, in, encrypt);
            case token::kKindTovi3:
                return opensslAesEcb(zoneKey.data(), in.data(), in.size(), encrypt);
            default:
                return tripleAesCbc(psk, iv, in, encrypt);
        }
    }

    // Builds the server's auth message for a request; the echoes can be spoilt.
    Bytes authMessage(const Bytes& nc, std::uint32_t userEcho, std::uint32_t x) {
        Bytes plain = randomBytes(rng, 80);
        std::memcpy(plain.data() + 4, ns.data(), 16);
        std::memcpy(plain.data() + 20, ks.data(), 32);
        put32(plain.data() + 52, userEcho);
        std::memcpy(plain.data() + 56, nc.data(), 16);
        Bytes msg(4);
        put32(msg.data(), x);
        return cat(msg, serverCipher(plain, nc, true));
    }

    std::unique_ptr<AesSlotLogin> login;
    AuthPreshared auth;
    Bytes keyA, keyB, zoneKey, psk;
    Bytes ns = randomBytes(rng, 16), ks = randomBytes(rng, 32);
};

TEST_P(PresharedLogin, FullExchangeAgreesWithTheServerModel) {
    const auto& p = GetParam();
    std::size_t ignored = 0;
    EXPECT_EQ(auth.writeClientIdentity(nullptr, ignored), kAuthOk);
    EXPECT_EQ(ignored, 0u);
    EXPECT_EQ(auth.readServerHello(nullptr, 0), kAuthOk);

    Bytes request(100);
    std::size_t length = request.size();
    ASSERT_EQ(auth.buildAuthRequest(request.data(), length), kAuthOk);
    ASSERT_EQ(length, 86u);
    EXPECT_EQ(request[0] | request[1] << 8, 423);
    EXPECT_EQ(u32(request.data() + 2), kUser);
    Bytes nc = slice(request.data(), 6, 16);
    Bytes plain = serverCipher(slice(request.data(), 22, 64), nc, false);
    EXPECT_EQ(u32(plain.data()), kUser);
    Bytes kc = slice(plain.data(), 4, 32);
    EXPECT_EQ(slice(plain.data(), 36, 16), nc);
    EXPECT_EQ(u32(plain.data() + 52), kMachine);

    const std::uint32_t x = 0x55667788;
    Bytes msg = authMessage(nc, kUser, x);
    ASSERT_EQ(auth.processAuthMessage(msg.data(), msg.size()), kAuthOk);

    const int callsBeforeResponse = login->blockCalls;
    Bytes otp = corvan::testing::bytesOf("123456");
    otp.resize(16, 0);
    Bytes response(44, 0xEE);
    ASSERT_EQ(auth.buildAuthResponse(response.data(), p.otp ? otp.data() : nullptr), kAuthOk);
    EXPECT_EQ(login->blockCalls, callsBeforeResponse);  // the response never goes through the token

    Bytes salt = cat(nc, ns);
    Bytes ikm = cat(kc, ks);
    if (p.otp) ikm = cat(ikm, otp);
    Bytes okm = opensslHkdf(salt, ikm, salt, 96);
    Bytes k1(32), k2(32), k3(32);
    ASSERT_EQ(auth.getSessionKey1(k1.data(), 32), kAuthOk);
    ASSERT_EQ(auth.getSessionKey2(k2.data(), 32), kAuthOk);
    ASSERT_EQ(auth.getSessionKey3(k3.data(), 32), kAuthOk);
    EXPECT_EQ(cat(cat(k1, k2), k3), okm);

    EXPECT_EQ(u32(response.data()), kUser);
    Bytes block;
    if (p.kind == token::kKindTovi3) {
        crypto::CVeskAlg vesk;
        ASSERT_TRUE(vesk.setKey(k1.data(), nc.data()));
        block.resize(32);
        ASSERT_EQ(0, vesk.decrypt(response.data() + 4, block.data(), 32, crypto::CVeskAlg::kModeCbc));
    } else {
        block = tripleAesCbc(k1, nc, slice(response.data(), 4, 32), false);
    }
    EXPECT_EQ(u32(block.data()), kUser);
    EXPECT_EQ(slice(block.data(), 4, 16), ns);
    EXPECT_EQ(u32(block.data() + 20), x);
    EXPECT_EQ(slice(block.data(), 24, 8), Bytes(8, 0));
    if (p.otp) {
        Bytes otpDigest = opensslSha256(otp);
        otpDigest.resize(8);
        EXPECT_EQ(slice(response.data(), 36, 8), otpDigest);
    } else {
        EXPECT_EQ(slice(response.data(), 36, 8), Bytes(8, 0xEE));  // 36 bytes only
    }
}

TEST_P(PresharedLogin, EchoChecksReturnTheirCodes) {
    Bytes request(86);
    std::size_t length = 86;
    ASSERT_EQ(auth.buildAuthRequest(request.data(), length), kAuthOk);
    Bytes nc = slice(request.data(), 6, 16), otherNc = nc;
    otherNc[15] ^= 1;
    // Another user ID wins over another nonce: 3 before 4.
    Bytes bothWrong = authMessage(otherNc, kUser + 1, 1);
    // Encrypted under the true nonce's chain, carrying a spoilt nonce echo.
    {
        Bytes plain = serverCipher(slice(bothWrong.data(), 4, 80), otherNc, false);
        Bytes again(4);
        put32(again.data(), 1);
        bothWrong = cat(again, serverCipher(plain, nc, true));
    }
    EXPECT_EQ(auth.processAuthMessage(bothWrong.data(), bothWrong.size()), kAuthUserIdEcho);
    Bytes wrongNonce = authMessage(nc, kUser, 1);
    {
        Bytes plain = serverCipher(slice(wrongNonce.data(), 4, 80), nc, false);
        plain[60] ^= 0x80;
        Bytes again(4);
        put32(again.data(), 1);
        wrongNonce = cat(again, serverCipher(plain, nc, true));
    }
    EXPECT_EQ(auth.processAuthMessage(wrongNonce.data(), wrongNonce.size()), kAuthNonceEcho);
    Bytes good = authMessage(nc, kUser, 1);
    EXPECT_EQ(auth.processAuthMessage(good.data(), good.size()), kAuthOk);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PresharedLogin,
                         ::testing::Values(LoginCase{"Usf", token::kKindUSF, false},
                                           LoginCase{"UsfOtp", token::kKindUSF, true},
                                           LoginCase{"Tovi2", token::kKindTovi2, false},
                                           LoginCase{"Tovi2Otp", token::kKindTovi2, true},
                                           LoginCase{"Tovi3", token::kKindTovi3, false},
                                           LoginCase{"Tovi3Otp", token::kKindTovi3, true}),
                         [](const auto& param) { return std::string(param.param.name); });

std::string raisedText(const std::function<void()>& f) {
    try {
        f();
    } catch (const AuthTextError& e) {
        return e.what();
    }
    return "<nothing raised>";
}

TEST_F(CrlibFixture, ContractViolationsRaiseTheirTexts) {
    AesSlotLogin login(token::kKindTovi2);
    AuthPreshared auth;
    EXPECT_EQ(raisedText([&] { auth.prepare(1, 2, 3, 0, 1, nullptr, nullptr, "", false); }), "Z_ERR_TOVI_IS_NULL");
    EXPECT_EQ(auth.prepare(1, 0, 3, 0, 1, &login, nullptr, "", false), kAuthNoServer);
    ASSERT_EQ(auth.prepare(1, 2, 3, 0, 1, &login, nullptr, "", false), kAuthOk);
    std::uint8_t buf[100];
    std::size_t small = 85, enough = 86;
    EXPECT_EQ(raisedText([&] { auth.buildAuthRequest(buf, small); }), "Z_ERR_CP1_MSG_LEN_IS_SMALL");
    EXPECT_EQ(raisedText([&] { auth.buildAuthRequest(nullptr, enough); }), "Z_ERR_BUFFER_IS_NULL");
    EXPECT_EQ(raisedText([&] { auth.processAuthMessage(buf, 83); }), "Z_ERR nLen is Small");
    EXPECT_EQ(raisedText([&] { auth.processAuthMessage(nullptr, 84); }), "Z_ERR inp is null");
    EXPECT_EQ(raisedText([&] { auth.buildAuthResponse(nullptr, nullptr); }), "Z_ERR out is null");
    EXPECT_EQ(raisedText([&] { auth.getSessionKey1(buf, 31); }), "Z_ERR nLen is less than 32");
    EXPECT_EQ(raisedText([&] { auth.getSessionKey2(nullptr, 32); }), "Z_ERR out is null");
    // A token without keys in the slots: the token's failure is raised.
    EXPECT_EQ(raisedText([&] { auth.buildAuthRequest(buf, enough); }), crypto::kToviEncryptBlockError);
}

TEST_F(CrlibFixture, FileLoginWithoutKeyIsRefused) {
    AesSlotLogin file(token::kKindUSF);
    AuthPreshared auth;
    EXPECT_EQ(raisedText([&] { auth.prepare(1, 2, 3, 0, 1, &file, nullptr, "", false); }), kNoPresharedKeyText);
}

}  // namespace
}  // namespace corvan::client
