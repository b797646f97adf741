// vesk, vesk2 and vesk2fast as registered algorithms: their place in the
// built-in table and their behaviour through handles.
#include <cstring>

#include "crlib_test_util.h"
#include "crypto/vesk2.h"

namespace corvan::crypto::test {
namespace {

class VeskLibrary : public CrlibTest {};

TEST_F(VeskLibrary, ListingsFollowTheRegistrationOrder) {
    crlib_finalize();
    ASSERT_EQ(crlib_init(), CRLIB_OK);  // the built-ins alone
    std::string text;
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, BlockCipher, text), CRLIB_OK);
    EXPECT_EQ(text, "vesk2fast,vesk2,aes256,aes,vesk,des,3des");
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, Digest, text), CRLIB_OK);
    EXPECT_EQ(text, "sha256,sha1,md5");
    // A second initialisation gives the same lists.
    ASSERT_EQ(crlib_init(), CRLIB_OK);
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, BlockCipher, text), CRLIB_OK);
    EXPECT_EQ(text, "vesk2fast,vesk2,aes256,aes,vesk,des,3des");
}

TEST_F(VeskLibrary, BuiltInTableRows) {
    struct Row {
        const char* name;
        int32_t category, id, blockSize, keySize, ivOrDigestSize;
    } rows[] = {
        {"3des", BlockCipher, 0x1003, 8, 24, 8},        {"des", BlockCipher, 0x1002, 8, 8, 8},
        {"vesk", BlockCipher, 0x1108, 16, 16, 16},      {"aes", BlockCipher, 0x1004, 16, 16, 16},
        {"aes256", BlockCipher, 0x1006, 16, 32, 16},    {"vesk2", BlockCipher, 0x1105, 16, 32, 16},
        {"vesk2fast", BlockCipher, 0x1119, 16, 32, 16}, {"md5", Digest, 0x5004, 64, 16, 16},
        {"sha1", Digest, 0x5005, 64, 16, 20},           {"sha256", Digest, 0x500D, 64, 32, 32},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int32_t id = 0;
        EXPECT_EQ(crlib_algorithm_id(r.name, &id), 1);
        EXPECT_EQ(id, r.id);
        char name[32] = {0};
        EXPECT_EQ(crlib_algorithm_name(r.id, name), 1);
        EXPECT_STREQ(name, r.name);

        CryptoHandle* h = open(r.name);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->descriptor->category, r.category);
        int32_t v = 0;
        EXPECT_EQ(getInt(h, CTRL_KEY_LENGTH, v), CRLIB_OK);
        EXPECT_EQ(v, r.keySize);
        EXPECT_EQ(getInt(h, CTRL_BLOCK_LENGTH, v), CRLIB_OK);
        EXPECT_EQ(v, r.blockSize);
        EXPECT_EQ(getInt(h, CTRL_DIGEST_LENGTH, v), CRLIB_OK);
        EXPECT_EQ(v, r.ivOrDigestSize);
        crlib_remove_handle(h);
    }
    int32_t id = 0;
    EXPECT_EQ(crlib_algorithm_id("VESK2FAST", &id), 0);
}

// CBC through "vesk2fast" and "vesk2" equals CVeskAlg's CBC; one call equals
// two calls on the same handle; ECB of one block equals CVeskAlg's block.
TEST_F(VeskLibrary, CbcMatchesCVeskAlgAndCarriesTheChain) {
    for (const char* name : {"vesk2fast", "vesk2"}) {
        SCOPED_TRACE(name);
        Bytes key = randomBytes(rng, 32), iv = randomBytes(rng, 16), plain = randomBytes(rng, 80);

        CVeskAlg alg;
        alg.setKey(key.data(), iv.data());
        Bytes expected(plain.size());
        ASSERT_EQ(0, alg.encrypt(plain.data(), expected.data(), static_cast<int>(plain.size()),
                                 CVeskAlg::kModeCbc));

        CryptoHandle* h = open(name);
        ASSERT_EQ(setKey(h, key), CRLIB_OK);
        ASSERT_EQ(setInt(h, CTRL_MODE, MODE_CBC), CRLIB_OK);
        ASSERT_EQ(setIv(h, iv), CRLIB_OK);
        EXPECT_EQ(run(h, plain).data, expected);

        ASSERT_EQ(setIv(h, iv), CRLIB_OK);
        Bytes first = run(h, Bytes(plain.begin(), plain.begin() + 32)).data;
        Bytes second = run(h, Bytes(plain.begin() + 32, plain.end())).data;
        first.insert(first.end(), second.begin(), second.end());
        EXPECT_EQ(first, expected);

        // After a key the IV is zero: the first CBC block is the ECB block.
        ASSERT_EQ(setKey(h, key), CRLIB_OK);
        Bytes block(plain.begin(), plain.begin() + 16), ecb(16);
        alg.encryptBlock(block.data(), ecb.data());
        EXPECT_EQ(run(h, block).data, ecb);
        crlib_remove_handle(h);
    }
}

// Only 32-byte keys (16 for vesk) exist: another length fails the set with
// 19 and the handle keeps encrypting under its previous key.
TEST_F(VeskLibrary, WrongKeyLengthsFailTheSet) {
    struct Case {
        const char* name;
        size_t keyLength;
    } cases[] = {{"vesk2fast", 32}, {"vesk2", 32}, {"vesk", 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CryptoHandle* h = open(c.name);
        Bytes key = randomBytes(rng, c.keyLength), block = randomBytes(rng, 16);
        ASSERT_EQ(setKey(h, key), CRLIB_OK);
        Bytes before = run(h, block).data;
        for (size_t len : {size_t{0}, size_t{8}, c.keyLength - 1, c.keyLength + 1, c.keyLength * 2}) {
            EXPECT_EQ(setKey(h, randomBytes(rng, len)), CRLIB_SET_FAILED) << len;
        }
        int32_t restore = static_cast<int32_t>(c.keyLength);
        ASSERT_EQ(crlib_control(h, CTRL_SET, CTRL_KEY_LENGTH, &restore, nullptr), CRLIB_OK);
        EXPECT_EQ(run(h, block).data, before);
        crlib_remove_handle(h);
    }
}

}  // namespace
}  // namespace corvan::crypto::test
