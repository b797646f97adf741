// Golden vectors of Vesk2 and Vesk (crypto/tests/data/vesk_golden.txt, made
// by the reference model crypto/tools/vesk_reference.py). Every form of each
// cipher must reproduce them: a change of output would make stored files and
// tunnels of earlier builds unreadable.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crlib_test_util.h"
#include "crypto/crlib.h"
#include "crypto/modules.h"
#include "crypto/vesk2.h"
#include "crypto/vesk2_core.h"
#include "crypto/vesk2fast.h"

using namespace corvan::crypto;

namespace {

struct GoldenVector {
    std::string cipher;
    std::string mode;
    std::vector<uint8_t> key, iv, plain, cipherText;
    int line;
};

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    if (hex == "-") return out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<GoldenVector> loadGolden() {
    std::ifstream in(std::string(CORVAN_TEST_DATA_DIR) + "/vesk_golden.txt");
    std::vector<GoldenVector> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        GoldenVector v;
        std::string key, iv, plain, cipher;
        fields >> v.cipher >> v.mode >> key >> iv >> plain >> cipher;
        v.key = fromHex(key);
        v.iv = fromHex(iv);
        v.plain = fromHex(plain);
        v.cipherText = fromHex(cipher);
        v.line = number;
        out.push_back(v);
    }
    return out;
}

const std::vector<GoldenVector>& golden() {
    static const std::vector<GoldenVector> vectors = loadGolden();
    return vectors;
}

std::vector<const GoldenVector*> select(const std::string& cipher) {
    std::vector<const GoldenVector*> out;
    for (const auto& v : golden()) {
        if (v.cipher == cipher) out.push_back(&v);
    }
    return out;
}

using BlockFn = std::function<void(const uint8_t* in, uint8_t* out)>;

// ECB or CBC over a block function, with the chain starting at the vector's IV.
std::vector<uint8_t> encryptWith(const GoldenVector& v, const BlockFn& encrypt) {
    std::vector<uint8_t> out(v.plain.size());
    uint8_t chain[16] = {0};
    if (!v.iv.empty()) std::memcpy(chain, v.iv.data(), 16);
    for (std::size_t off = 0; off < v.plain.size(); off += 16) {
        uint8_t block[16];
        for (int k = 0; k < 16; ++k) block[k] = v.plain[off + k] ^ (v.mode == "cbc" ? chain[k] : 0);
        encrypt(block, out.data() + off);
        std::memcpy(chain, out.data() + off, 16);
    }
    return out;
}

std::vector<uint8_t> decryptWith(const GoldenVector& v, const BlockFn& decrypt) {
    std::vector<uint8_t> out(v.cipherText.size());
    uint8_t chain[16] = {0};
    if (!v.iv.empty()) std::memcpy(chain, v.iv.data(), 16);
    for (std::size_t off = 0; off < v.cipherText.size(); off += 16) {
        decrypt(v.cipherText.data() + off, out.data() + off);
        for (int k = 0; k < 16; ++k) out[off + k] ^= v.mode == "cbc" ? chain[k] : 0;
        std::memcpy(chain, v.cipherText.data() + off, 16);
    }
    return out;
}

// Runs the block callbacks of one algorithm module over every vector of a
// cipher.
void checkModule(const std::string& cipher, int32_t (*create)(AlgorithmContext*),
                 int32_t (*setKey)(AlgorithmContext*, const uint8_t*, int32_t),
                 int32_t (*encrypt)(AlgorithmContext*, const uint8_t*, uint8_t*),
                 int32_t (*decrypt)(AlgorithmContext*, const uint8_t*, uint8_t*),
                 int32_t (*destroy)(AlgorithmContext*)) {
    AlgorithmContext ctx{};
    ASSERT_EQ(1, create(&ctx));
    for (const GoldenVector* v : select(cipher)) {
        SCOPED_TRACE("line " + std::to_string(v->line));
        ASSERT_EQ(1, setKey(&ctx, v->key.data(), static_cast<int32_t>(v->key.size())));
        EXPECT_EQ(
            encryptWith(*v, [&](const uint8_t* in, uint8_t* out) { ASSERT_EQ(1, encrypt(&ctx, in, out)); }),
            v->cipherText);
        EXPECT_EQ(
            decryptWith(*v, [&](const uint8_t* in, uint8_t* out) { ASSERT_EQ(1, decrypt(&ctx, in, out)); }),
            v->plain);
    }
    EXPECT_EQ(1, destroy(&ctx));
}

}  // namespace

TEST(VeskGolden, FileIsComplete) {
    int vesk2Ecb = 0, vesk2Cbc = 0, veskEcb = 0, veskCbc = 0;
    for (const auto& v : golden()) {
        ASSERT_EQ(v.key.size(), v.cipher == "vesk2" ? 32u : 16u) << "line " << v.line;
        ASSERT_EQ(v.plain.size(), v.cipherText.size()) << "line " << v.line;
        ASSERT_EQ(v.plain.size() % 16, 0u) << "line " << v.line;
        if (v.mode == "cbc") {
            ASSERT_EQ(v.iv.size(), 16u) << "line " << v.line;
        }
        (v.cipher == "vesk2" ? (v.mode == "ecb" ? vesk2Ecb : vesk2Cbc)
                             : (v.mode == "ecb" ? veskEcb : veskCbc))++;
    }
    EXPECT_GE(vesk2Ecb, 10);
    EXPECT_GE(vesk2Cbc, 3);
    EXPECT_GE(veskEcb, 10);
    EXPECT_GE(veskCbc, 3);
}

TEST(VeskGolden, CVeskAlg) {
    for (const GoldenVector* v : select("vesk2")) {
        SCOPED_TRACE("line " + std::to_string(v->line));
        const int len = static_cast<int>(v->plain.size());
        const int mode = v->mode == "cbc" ? CVeskAlg::kModeCbc : 0;
        const uint8_t* iv = v->iv.empty() ? nullptr : v->iv.data();
        std::vector<uint8_t> out(v->plain.size()), back(v->plain.size());
        CVeskAlg enc;
        enc.setKey(v->key.data(), iv);
        ASSERT_EQ(0, enc.encrypt(v->plain.data(), out.data(), len, mode));
        EXPECT_EQ(out, v->cipherText);
        CVeskAlg dec;
        dec.setKey(v->key.data(), iv);
        ASSERT_EQ(0, dec.decrypt(v->cipherText.data(), back.data(), len, mode));
        EXPECT_EQ(back, v->plain);
    }
}

TEST(VeskGolden, Vesk2Module) {
    checkModule("vesk2", vesk2_module_create, vesk2_module_set_key, vesk2_module_encrypt,
                vesk2_module_decrypt, vesk2_module_destroy);
}

TEST(VeskGolden, Vesk2FastModule) {
    checkModule("vesk2", vesk2fast_module_create, vesk2fast_module_set_key, vesk2fast_module_encrypt,
                vesk2fast_module_decrypt, vesk2fast_module_destroy);
}

TEST(VeskGolden, Vesk2TokenCore) {
    Vesk2Schedule* schedule = nullptr;
    ASSERT_EQ(0, vesk2_alloc(&schedule));
    for (const GoldenVector* v : select("vesk2")) {
        SCOPED_TRACE("line " + std::to_string(v->line));
        ASSERT_EQ(0, vesk2_set_key(schedule, v->key.data(), 32));
        EXPECT_EQ(
            encryptWith(*v, [&](const uint8_t* in,
                                uint8_t* out) { ASSERT_EQ(0, vesk2_encrypt_block(schedule, in, out)); }),
            v->cipherText);
        EXPECT_EQ(
            decryptWith(*v, [&](const uint8_t* in,
                                uint8_t* out) { ASSERT_EQ(0, vesk2_decrypt_block(schedule, in, out)); }),
            v->plain);
    }
    EXPECT_EQ(0, vesk2_free(schedule));
}

TEST(VeskGolden, VeskModule) {
    checkModule("vesk", vesk_module_create, vesk_module_set_key, vesk_module_encrypt, vesk_module_decrypt,
                vesk_module_destroy);
}

// Through the library's handles: ECB is mode 1, CBC mode 2 with the IV set
// after the key.
class VeskGoldenLibrary : public corvan::crypto::test::CrlibTest {
protected:
    std::vector<uint8_t> transform(const char* name, const GoldenVector& v, int32_t op) {
        namespace t = corvan::crypto::test;
        CryptoHandle* h = open(name);
        EXPECT_EQ(CRLIB_OK, t::setKey(h, v.key));
        EXPECT_EQ(CRLIB_OK, t::setInt(h, CTRL_OPERATION, op));
        if (v.mode == "cbc") {
            EXPECT_EQ(CRLIB_OK, t::setInt(h, CTRL_MODE, MODE_CBC));
            EXPECT_EQ(CRLIB_OK, t::setIv(h, v.iv));
        }
        t::Output o = t::run(h, op == OP_ENCRYPT ? v.plain : v.cipherText);
        EXPECT_EQ(CRLIB_OK, o.result);
        crlib_remove_handle(h);
        return o.data;
    }
};

TEST_F(VeskGoldenLibrary, Transforms) {
    struct Case {
        const char* algorithm;
        const char* cipher;
    } cases[] = {{"vesk2", "vesk2"}, {"vesk2fast", "vesk2"}, {"vesk", "vesk"}};
    for (const auto& c : cases) {
        for (const GoldenVector* v : select(c.cipher)) {
            SCOPED_TRACE(std::string(c.algorithm) + " line " + std::to_string(v->line));
            EXPECT_EQ(transform(c.algorithm, *v, OP_ENCRYPT), v->cipherText);
            EXPECT_EQ(transform(c.algorithm, *v, OP_DECRYPT), v->plain);
        }
    }
}
