// The LoginType bridge of the token-backed triple cipher, checked against the
// software triple AES and OpenSSL.
#include "token/token_cipher_adapter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/tovi_triple_cipher.h"
#include "crypto/triple_aes.h"
#include "token/tests/aes_slot_login.h"

namespace corvan::token {
namespace {

using testing::AesSlotLogin;
using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// In-token encrypt A, decrypt B, encrypt A equals the software triple AES
// with outer key A and middle key B, in ECB and in CBC, both directions.
TEST(LoginTypeCipherPort, TokenTripleCipherEqualsSoftwareTripleAes) {
    std::mt19937 rng(29);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Bytes keyA = randomBytes(rng, 16), keyB = randomBytes(rng, 16), iv = randomBytes(rng, 16);
        Bytes plain = randomBytes(rng, 64);
        AesSlotLogin login(kKindTovi2);
        login.setSlotKey(4, keyA.data());
        login.setSlotKey(5, keyB.data());
        LoginTypeCipherPort port(&login);

        crypto::ToviTripleCipher token;
        token.init(&port, 4, 5);
        token.setIV(iv.data());
        Bytes viaToken(64);
        token.encrypt(plain.data(), viaToken.data(), 64, mode);

        Bytes key = keyA;
        key.insert(key.end(), keyB.begin(), keyB.end());
        crypto::TripleAes soft;
        soft.setKey(key.data(), iv.data());
        Bytes viaSoftware(64);
        soft.encrypt(plain.data(), viaSoftware.data(), 64, mode);
        EXPECT_EQ(viaToken, viaSoftware);
        EXPECT_EQ(login.blockCalls, 12);  // three token steps per block

        // ECB of one block against OpenSSL directly.
        if (mode == 0) {
            Bytes step = testing::opensslAesEcb(keyA.data(), plain.data(), 16, true);
            step = testing::opensslAesEcb(keyB.data(), step.data(), 16, false);
            step = testing::opensslAesEcb(keyA.data(), step.data(), 16, true);
            EXPECT_EQ(Bytes(viaToken.begin(), viaToken.begin() + 16), step);
        }

        token.setIV(iv.data());
        Bytes back(64);
        token.decrypt(viaToken.data(), back.data(), 64, mode);
        EXPECT_EQ(back, plain);
    }
}

TEST(LoginTypeCipherPort, PassesSlotLengthAndTokenErrors) {
    AesSlotLogin login(kKindTovi3);
    Bytes key(16, 7), in(32, 1), out(32);
    login.setSlotKey(2, key.data());
    LoginTypeCipherPort port(&login);
    EXPECT_EQ(port.EncryptBlock(2, in.data(), out.data(), 32), 0);
    EXPECT_EQ(out, testing::opensslAesEcb(key.data(), in.data(), 32, true));
    EXPECT_EQ(port.DecryptBlock(3, in.data(), out.data(), 16), AesSlotLogin::kSlotError);
    EXPECT_EQ(login.lengths, (std::vector<int>{32, 16}));

    // A token failure surfaces as the triple cipher's thrown text.
    crypto::ToviTripleCipher token;
    token.init(&port, 9, 2);
    EXPECT_THROW(
        try { token.encrypt(in.data(), out.data(), 16, 0); } catch (const char* text) {
            EXPECT_STREQ(text, crypto::kToviEncryptBlockError);
            throw;
        },
        const char*);
}

TEST(LoginTypeCipherPort, ErrorTextIsAlwaysTerminated) {
    AesSlotLogin login(kKindTovi2);
    LoginTypeCipherPort port(&login);
    char text[crypto::kTokenErrorTextCapacity];
    std::memset(text, 'x', sizeof text);
    port.GetErrorText(AesSlotLogin::kSlotError, text);
    EXPECT_STREQ(text, AesSlotLogin::kErrorText);
    std::memset(text, 'x', sizeof text);
    port.GetErrorText(1, text);  // the login writes nothing
    EXPECT_STREQ(text, "");
}

TEST(LoginTypeCipherPort, WithoutLoginTheStepsFail) {
    LoginTypeCipherPort port(nullptr);
    std::uint8_t in[16] = {}, out[16];
    EXPECT_EQ(port.EncryptBlock(0, in, out, 16), LoginTypeCipherPort::kNoLogin);
    EXPECT_EQ(port.DecryptBlock(0, in, out, 16), LoginTypeCipherPort::kNoLogin);
    char text[crypto::kTokenErrorTextCapacity];
    port.GetErrorText(5, text);
    EXPECT_STREQ(text, "");
}

}  // namespace
}  // namespace corvan::token
