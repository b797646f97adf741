// The four forms of Vesk2 (CVeskAlg, the "vesk2" module, the token core and
// "vesk2fast") agree with each other, layer by layer and block by block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/crlib.h"
#include "crypto/modules.h"
#include "crypto/vesk2.h"
#include "crypto/vesk2_core.h"
#include "crypto/vesk2_nibble.h"
#include "crypto/vesk2fast.h"

using namespace corvan::crypto;

namespace {

using Block = std::array<uint8_t, 16>;
using Key = std::array<uint8_t, 32>;

template <std::size_t N>
std::array<uint8_t, N> randomBytes(std::mt19937& rng) {
    std::array<uint8_t, N> out;
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

void toColumns(const Block& b, uint32_t x[4]) {
    for (int i = 0; i < 4; ++i) {
        x[i] = uint32_t{b[4 * i]} << 24 | uint32_t{b[4 * i + 1]} << 16 | uint32_t{b[4 * i + 2]} << 8 |
               uint32_t{b[4 * i + 3]};
    }
}

Block fromColumns(const uint32_t x[4]) {
    Block b;
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(x[i] >> (24 - 8 * k));
    }
    return b;
}

// One form of the cipher behind a common face.
struct Form {
    std::string name;
    std::function<void(const Key&)> setKey;
    std::function<void(const uint8_t*, uint8_t*)> encrypt;
    std::function<void(const uint8_t*, uint8_t*)> decrypt;
};

// Owns one instance of every form.
class AllForms {
public:
    AllForms() {
        std::memset(&moduleCtx_, 0, sizeof moduleCtx_);
        std::memset(&fastCtx_, 0, sizeof fastCtx_);
        EXPECT_EQ(1, vesk2_module_create(&moduleCtx_));
        EXPECT_EQ(1, vesk2fast_module_create(&fastCtx_));
        EXPECT_EQ(0, vesk2_alloc(&core_));

        forms_.push_back(
            {"CVeskAlg", [this](const Key& k) { alg_.setKey(k.data(), nullptr); },
             [this](const uint8_t* in, uint8_t* out) { ASSERT_EQ(0, alg_.encrypt(in, out, 16, 0)); },
             [this](const uint8_t* in, uint8_t* out) { ASSERT_EQ(0, alg_.decrypt(in, out, 16, 0)); }});
        forms_.push_back(
            {"vesk2 module",
             [this](const Key& k) { ASSERT_EQ(1, vesk2_module_set_key(&moduleCtx_, k.data(), 32)); },
             [this](const uint8_t* in, uint8_t* out) {
                 ASSERT_EQ(1, vesk2_module_encrypt(&moduleCtx_, in, out));
             },
             [this](const uint8_t* in, uint8_t* out) {
                 ASSERT_EQ(1, vesk2_module_decrypt(&moduleCtx_, in, out));
             }});
        forms_.push_back(
            {"token core", [this](const Key& k) { ASSERT_EQ(0, vesk2_set_key(core_, k.data(), 32)); },
             [this](const uint8_t* in, uint8_t* out) { ASSERT_EQ(0, vesk2_encrypt_block(core_, in, out)); },
             [this](const uint8_t* in, uint8_t* out) { ASSERT_EQ(0, vesk2_decrypt_block(core_, in, out)); }});
        forms_.push_back(
            {"vesk2fast module",
             [this](const Key& k) { ASSERT_EQ(1, vesk2fast_module_set_key(&fastCtx_, k.data(), 32)); },
             [this](const uint8_t* in, uint8_t* out) {
                 ASSERT_EQ(1, vesk2fast_module_encrypt(&fastCtx_, in, out));
             },
             [this](const uint8_t* in, uint8_t* out) {
                 ASSERT_EQ(1, vesk2fast_module_decrypt(&fastCtx_, in, out));
             }});
    }
    ~AllForms() {
        vesk2_module_destroy(&moduleCtx_);
        vesk2fast_module_destroy(&fastCtx_);
        vesk2_free(core_);
    }
    std::vector<Form>& forms() { return forms_; }

private:
    CVeskAlg alg_;
    AlgorithmContext moduleCtx_;
    AlgorithmContext fastCtx_;
    Vesk2Schedule* core_ = nullptr;
    std::vector<Form> forms_;
};

}  // namespace

// 10^4 random keys and blocks: every form gives the same ciphertext and
// decrypts every other form's output.
TEST(Vesk2Forms, AllFormsAgreeOnRandomKeysAndBlocks) {
    std::mt19937 rng(101);
    AllForms all;
    auto& forms = all.forms();
    for (int n = 0; n < 10000; ++n) {
        Key key = randomBytes<32>(rng);
        if (n % 500 == 0) std::memcpy(key.data() + 16, key.data(), 16);  // equal halves
        Block plain = randomBytes<16>(rng);
        for (auto& f : forms) f.setKey(key);
        std::vector<Block> cipher(forms.size());
        for (std::size_t i = 0; i < forms.size(); ++i) forms[i].encrypt(plain.data(), cipher[i].data());
        for (std::size_t i = 1; i < forms.size(); ++i) {
            ASSERT_EQ(cipher[i], cipher[0]) << forms[i].name << " vs " << forms[0].name << " at " << n;
        }
        // Each form decrypts the output of the next one in the list.
        for (std::size_t i = 0; i < forms.size(); ++i) {
            Block back;
            forms[i].decrypt(cipher[(i + 1) % forms.size()].data(), back.data());
            ASSERT_EQ(back, plain) << forms[i].name << " at " << n;
        }
    }
}

// The callbacks encrypt in place, as the library's modes do.
TEST(Vesk2Forms, ModulesWorkInPlace) {
    std::mt19937 rng(102);
    AllForms all;
    Key key = randomBytes<32>(rng);
    for (auto& f : all.forms()) {
        SCOPED_TRACE(f.name);
        f.setKey(key);
        Block plain = randomBytes<16>(rng), expected, buf = plain;
        f.encrypt(plain.data(), expected.data());
        f.encrypt(buf.data(), buf.data());
        EXPECT_EQ(buf, expected);
        f.decrypt(buf.data(), buf.data());
        EXPECT_EQ(buf, plain);
    }
}

// Setting a second key replaces the first completely.
TEST(Vesk2Forms, SecondKeyReplacesFirst) {
    std::mt19937 rng(103);
    Key k1 = randomBytes<32>(rng), k2 = randomBytes<32>(rng);
    Block plain = randomBytes<16>(rng);
    AllForms reused, fresh;
    for (std::size_t i = 0; i < reused.forms().size(); ++i) {
        SCOPED_TRACE(reused.forms()[i].name);
        Block a, b;
        reused.forms()[i].setKey(k1);
        reused.forms()[i].encrypt(plain.data(), a.data());
        reused.forms()[i].setKey(k2);
        reused.forms()[i].encrypt(plain.data(), a.data());
        fresh.forms()[i].setKey(k2);
        fresh.forms()[i].encrypt(plain.data(), b.data());
        EXPECT_EQ(a, b);
    }
}

TEST(Vesk2Forms, KeyLengthsOtherThan32AreRefusedAndKeepTheKey) {
    std::mt19937 rng(104);
    Key key = randomBytes<32>(rng), other = randomBytes<32>(rng);
    Block plain = randomBytes<16>(rng), expected, got;
    CVeskAlg ref;
    ref.setKey(key.data(), nullptr);
    ref.encryptBlock(plain.data(), expected.data());

    AlgorithmContext ctx{};
    ASSERT_EQ(1, vesk2_module_create(&ctx));
    AlgorithmContext fctx{};
    ASSERT_EQ(1, vesk2fast_module_create(&fctx));
    Vesk2Schedule* core = nullptr;
    ASSERT_EQ(0, vesk2_alloc(&core));
    ASSERT_EQ(1, vesk2_module_set_key(&ctx, key.data(), 32));
    ASSERT_EQ(1, vesk2fast_module_set_key(&fctx, key.data(), 32));
    ASSERT_EQ(0, vesk2_set_key(core, key.data(), 32));
    for (int len : {0, 16, 24, 31, 33}) {
        EXPECT_EQ(32, vesk2_module_set_key(&ctx, other.data(), len)) << len;
        EXPECT_EQ(32, vesk2fast_module_set_key(&fctx, other.data(), len)) << len;
        EXPECT_EQ(-1, vesk2_set_key(core, other.data(), len)) << len;
    }
    vesk2_module_encrypt(&ctx, plain.data(), got.data());
    EXPECT_EQ(got, expected);
    vesk2fast_module_encrypt(&fctx, plain.data(), got.data());
    EXPECT_EQ(got, expected);
    vesk2_encrypt_block(core, plain.data(), got.data());
    EXPECT_EQ(got, expected);

    EXPECT_EQ(1, vesk2_module_destroy(&ctx));
    EXPECT_EQ(nullptr, ctx.state);
    EXPECT_EQ(1, vesk2fast_module_destroy(&fctx));
    EXPECT_EQ(nullptr, fctx.state);
    EXPECT_EQ(1, vesk2fast_module_destroy(&fctx));  // a null state is accepted
    EXPECT_EQ(0, vesk2_free(core));
    EXPECT_EQ(0, vesk2_free(nullptr));
}

TEST(Vesk2Forms, CoreRejectsNullArguments) {
    Block b{};
    Key k{};
    EXPECT_EQ(-1, vesk2_alloc(nullptr));
    EXPECT_EQ(-1, vesk2_set_key(nullptr, k.data(), 32));
    EXPECT_EQ(-1, vesk2_encrypt_block(nullptr, b.data(), b.data()));
    EXPECT_EQ(-1, vesk2_decrypt_block(nullptr, b.data(), b.data()));
}

// The row-word layers equal the byte layers; the row key schedule equals
// the byte one in row-word arrangement.
TEST(Vesk2Forms, RowWordLayersMatchByteLayers) {
    std::mt19937 rng(105);
    for (int n = 0; n < 1000; ++n) {
        Block x = randomBytes<16>(rng), expected, got;
        uint32_t rows[4];

        vesk2::diffuse(x.data(), expected.data());
        vesk2::rowsFromBytes(x.data(), rows);
        vesk2::rowDiffuse(rows);
        vesk2::rowsToBytes(rows, got.data());
        ASSERT_EQ(got, expected);

        vesk2::diffuseInverse(x.data(), expected.data());
        vesk2::rowsFromBytes(x.data(), rows);
        vesk2::rowDiffuseInverse(rows);
        vesk2::rowsToBytes(rows, got.data());
        ASSERT_EQ(got, expected);

        expected = x;
        vesk2::nibbleLayer(expected.data());
        vesk2::rowsFromBytes(x.data(), rows);
        vesk2::rowNibbleLayer(rows);
        vesk2::rowsToBytes(rows, got.data());
        ASSERT_EQ(got, expected);

        expected = x;
        vesk2::nibbleLayerInverse(expected.data());
        vesk2::rowsFromBytes(x.data(), rows);
        vesk2::rowNibbleLayerInverse(rows);
        vesk2::rowsToBytes(rows, got.data());
        ASSERT_EQ(got, expected);
    }

    Key key = randomBytes<32>(rng);
    uint8_t rk[15][16];
    vesk2::expandKey(key.data(), vesk2::kBuiltInConstant.data(), rk);
    Vesk2Schedule* core = nullptr;
    ASSERT_EQ(0, vesk2_alloc(&core));
    ASSERT_EQ(0, vesk2_set_key(core, key.data(), 32));
    for (int r = 0; r < 15; ++r) {
        uint32_t rows[4];
        vesk2::rowsFromBytes(rk[r], rows);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(core->roundKeys[r][j], rows[j]) << r << "," << j;
    }
    vesk2_free(core);
}

// The circuit form of the nibble layer equals the table on every value.
TEST(Vesk2Forms, NibbleCircuitFollowsTheTable) {
    for (unsigned v = 0; v < 16; ++v) {
        // Put value v in bit position v (and its complement elsewhere).
        uint32_t w[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4; ++k) {
            if ((v >> k) & 1) w[k] |= 1u << v;
        }
        uint32_t y[4] = {w[0], w[1], w[2], w[3]};
        vesk2::nibbleWords(y[0], y[1], y[2], y[3]);
        unsigned got = 0, zero = 0, other = (v + 1) % 32;
        for (int k = 0; k < 4; ++k) {
            got |= ((y[k] >> v) & 1u) << k;
            zero |= ((y[k] >> other) & 1u) << k;
        }
        EXPECT_EQ(got, kVesk2P[v]) << v;
        if (other != v) {
            EXPECT_EQ(zero, kVesk2P[0]);
        }
        vesk2::nibbleWordsInverse(y[0], y[1], y[2], y[3]);
        EXPECT_EQ(y[0], w[0]);
        EXPECT_EQ(y[1], w[1]);
        EXPECT_EQ(y[2], w[2]);
        EXPECT_EQ(y[3], w[3]);
    }
}

// TeStep is S then D, TdStep is S^-1 then D^-1, TuStep is D^-1 alone; the
// tables are each a bare one-row column mixing.
TEST(Vesk2Fast, TableStepsEqualTheLayers) {
    std::mt19937 rng(106);
    for (int n = 0; n < 1000; ++n) {
        Block x = randomBytes<16>(rng), y, expected;
        uint32_t in[4], out[4];
        toColumns(x, in);

        y = x;
        vesk2::substitute(y.data());
        vesk2::diffuse(y.data(), expected.data());
        vesk2fast::teStep(in, out);
        ASSERT_EQ(fromColumns(out), expected);

        y = x;
        vesk2::substituteInverse(y.data());
        vesk2::diffuseInverse(y.data(), expected.data());
        vesk2fast::tdStep(in, out);
        ASSERT_EQ(fromColumns(out), expected);

        vesk2::diffuseInverse(x.data(), expected.data());
        vesk2fast::tuStep(in, out);
        ASSERT_EQ(fromColumns(out), expected);

        // N and its inverse straight on column words.
        y = x;
        vesk2::nibbleLayer(y.data());
        uint32_t w[4] = {in[0], in[1], in[2], in[3]};
        vesk2::nibbleWords(w[0], w[1], w[2], w[3]);
        ASSERT_EQ(fromColumns(w), y);
    }
    // Te0[x] alone: D of a block with S[x] at row 0 of column 0.
    const auto& t = vesk2fast::tables();
    for (int x = 0; x < 256; ++x) {
        Block in{}, out;
        in[0] = kVesk2S[x];
        vesk2::diffuse(in.data(), out.data());
        // Column 0's results land at 0 (b1), 5 (b2), 10 (b0), 15 (b3).
        uint32_t packed = uint32_t{out[0]} << 24 | uint32_t{out[5]} << 16 | uint32_t{out[10]} << 8 | out[15];
        ASSERT_EQ(t.te[0][x], packed) << x;
        // Tu and Td differ only by the substitution.
        for (int k = 0; k < 4; ++k) ASSERT_EQ(t.td[k][x], t.tu[k][vesk2::kSInverse[x]]);
    }
}

// DK0, DK4, DK9, DK14 are RK14, RK10, RK5, RK0; every other DKj is
// D^-1(RK(14-j)), so D(DKj) = RK(14-j).
TEST(Vesk2Fast, DecryptionKeyIdentities) {
    std::mt19937 rng(107);
    for (int n = 0; n < 50; ++n) {
        Key key = randomBytes<32>(rng);
        CVesk2Fast f;
        ASSERT_TRUE(f.setKey(key.data(), 32));
        const auto& rk = f.encryptionKeys();
        const auto& dk = f.decryptionKeys();

        uint8_t byteKeys[15][16];
        vesk2::expandKey(key.data(), vesk2::kBuiltInConstant.data(), byteKeys);
        for (int r = 0; r < 15; ++r) {
            Block b;
            std::memcpy(b.data(), byteKeys[r], 16);
            uint32_t cols[4];
            toColumns(b, cols);
            for (int i = 0; i < 4; ++i) ASSERT_EQ(rk[r][i], cols[i]) << "RK" << r;
        }
        for (int j = 0; j < 15; ++j) {
            if (j == 0 || j == 4 || j == 9 || j == 14) {
                for (int i = 0; i < 4; ++i) ASSERT_EQ(dk[j][i], rk[14 - j][i]) << "DK" << j;
            } else {
                Block d = fromColumns(dk[j]), back;
                vesk2::diffuse(d.data(), back.data());
                ASSERT_EQ(back, fromColumns(rk[14 - j])) << "DK" << j;
            }
        }
    }
    // A fresh object holds all-zero keys.
    CVesk2Fast fresh;
    for (int r = 0; r < 15; ++r) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(fresh.encryptionKeys()[r][i], 0u);
            EXPECT_EQ(fresh.decryptionKeys()[r][i], 0u);
        }
    }
}
