// Golden vectors of Vesk2 and Vesk (crypto/tests/data/vesk_golden.txt, made
// by the reference model crypto/tools/vesk_reference.py). Every form of each
// cipher must reproduce them: a change of output would make stored files and
// tunnels of earlier builds unreadable.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/vesk2.h"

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
