// The block-cipher modes of operation, CBC-MAC and the block-cipher hash,
// against OpenSSL and small models built on OpenSSL's single-block AES. Each
// case runs over an OpenSSL-backed AES module (only the library's chaining,
// padding and keystream rules under test) and over the built-in "aes".
#include <openssl/evp.h>

#include <cstring>

#include "crlib_test_util.h"

namespace corvan::crypto::test {
namespace {

class Modes : public CrlibTest, public ::testing::WithParamInterface<const char*> {
protected:
    CryptoHandle* aes(const Bytes& k, int32_t mode, int32_t op) {
        CryptoHandle* h = open(GetParam());
        EXPECT_EQ(setKey(h, k), CRLIB_OK);
        EXPECT_EQ(setInt(h, CTRL_OPERATION, op), CRLIB_OK);
        EXPECT_EQ(setInt(h, CTRL_MODE, mode), CRLIB_OK);
        return h;
    }
    // Feeds `in` in pieces cut at random points (multiples of `unit`).
    Bytes inPieces(CryptoHandle* h, const Bytes& in, size_t unit) {
        Bytes all;
        size_t off = 0;
        while (off < in.size()) {
            size_t left = (in.size() - off) / unit;
            size_t take = unit * (1 + rng() % left);
            Output o = run(h, Bytes(in.begin() + off, in.begin() + off + take));
            EXPECT_EQ(o.result, CRLIB_OK);
            all.insert(all.end(), o.data.begin(), o.data.end());
            off += take;
        }
        return all;
    }
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
};

TEST_P(Modes, EcbPadsWithZerosAndEncryptsBlocksAlone) {
    CryptoHandle* h = aes(key, MODE_ECB, OP_ENCRYPT);
    Bytes in = randomBytes(rng, 20);
    Output o = run(h, in);
    ASSERT_EQ(o.result, CRLIB_OK);
    ASSERT_EQ(o.data.size(), 32u);
    Bytes padded = in;
    padded.resize(32, 0);
    EXPECT_EQ(o.data, evpCipher("AES-128-ECB", key, {}, padded, true));

    CryptoHandle* d = aes(key, MODE_ECB, OP_DECRYPT);
    Output back = run(d, Bytes(o.data.begin(), o.data.begin() + 16));
    EXPECT_EQ(back.data, Bytes(in.begin(), in.begin() + 16));
}

TEST_P(Modes, CbcMatchesOpensslAcrossSplitCallsBothWays) {
    for (int trial = 0; trial < 20; ++trial) {
        Bytes k = randomBytes(rng, 16), iv = randomBytes(rng, 16);
        Bytes in = randomBytes(rng, 16 * (1 + rng() % 12));
        CryptoHandle* e = aes(k, MODE_CBC, OP_ENCRYPT);
        ASSERT_EQ(setIv(e, iv), CRLIB_OK);
        Bytes ct = inPieces(e, in, 16);
        EXPECT_EQ(ct, evpCipher("AES-128-CBC", k, iv, in, true));
        // The chaining value is the last ciphertext block.
        EXPECT_EQ(getIv(e), Bytes(ct.end() - 16, ct.end()));
        CryptoHandle* d = aes(k, MODE_CBC, OP_DECRYPT);
        ASSERT_EQ(setIv(d, iv), CRLIB_OK);
        EXPECT_EQ(inPieces(d, ct, 16), in);
        crlib_remove_handle(e);
        crlib_remove_handle(d);
    }
}

TEST_P(Modes, CbcStartsFromZeroIvAfterKeyAndPadsPartialInput) {
    CryptoHandle* h = aes(key, MODE_CBC, OP_ENCRYPT);
    Bytes block = randomBytes(rng, 16);
    EXPECT_EQ(run(h, block).data, aesBlock(key, block));
    // Setting the key again clears the chain.
    ASSERT_EQ(setKey(h, key), CRLIB_OK);
    EXPECT_EQ(getIv(h), Bytes(16, 0));
    Bytes in = randomBytes(rng, 21);
    Bytes padded = in;
    padded.resize(32, 0);
    EXPECT_EQ(run(h, in).data, evpCipher("AES-128-CBC", key, Bytes(16, 0), padded, true));
}

TEST_P(Modes, Cfb8AndOfbMatchOpensslForAnySplit) {
    struct Case {
        int32_t mode;
        const char* cipher;
    } cases[] = {{MODE_CFB8, "AES-128-CFB8"}, {MODE_OFB, "AES-128-OFB"}};
    for (const auto& c : cases) {
        for (int trial = 0; trial < 20; ++trial) {
            Bytes k = randomBytes(rng, 16), iv = randomBytes(rng, 16);
            Bytes in = randomBytes(rng, 1 + rng() % 100);
            CryptoHandle* e = aes(k, c.mode, OP_ENCRYPT);
            ASSERT_EQ(setIv(e, iv), CRLIB_OK);
            Bytes ct = inPieces(e, in, 1);
            EXPECT_EQ(ct, evpCipher(c.cipher, k, iv, in, true)) << c.cipher;
            CryptoHandle* d = aes(k, c.mode, OP_DECRYPT);
            ASSERT_EQ(setIv(d, iv), CRLIB_OK);
            EXPECT_EQ(inPieces(d, ct, 1), in) << c.cipher;
            crlib_remove_handle(e);
            crlib_remove_handle(d);
        }
    }
}

TEST_P(Modes, OfbIgnoresOperation) {
    Bytes iv = randomBytes(rng, 16), in = randomBytes(rng, 16);
    CryptoHandle* e = aes(key, MODE_OFB, OP_ENCRYPT);
    ASSERT_EQ(setIv(e, iv), CRLIB_OK);
    Bytes first = run(e, Bytes(in.begin(), in.begin() + 5)).data;
    Bytes rest = run(e, Bytes(in.begin() + 5, in.end())).data;
    first.insert(first.end(), rest.begin(), rest.end());
    CryptoHandle* d = aes(key, MODE_OFB, OP_HASH);  // any operation; HASH sets mode 2, so set OFB again
    ASSERT_EQ(setInt(d, CTRL_OPERATION, 5) , CRLIB_SET_FAILED);
    ASSERT_EQ(setInt(d, CTRL_OPERATION, OP_ENCRYPT), CRLIB_OK);
    ASSERT_EQ(setInt(d, CTRL_MODE, MODE_OFB), CRLIB_OK);
    ASSERT_EQ(setIv(d, iv), CRLIB_OK);
    EXPECT_EQ(run(d, first).data, in);
}

// Model of the incrementing feedback: block k+1 = E(block k + 1), where the
// IV is encrypted once when the mode is selected.
Bytes incrementModel(const Bytes& key, Bytes x, size_t blocks, bool encryptFirst) {
    if (encryptFirst) x = aesBlock(key, x);
    Bytes ks;
    for (size_t i = 0; i < blocks; ++i) {
        for (auto& b : x)
            if (++b != 0) break;
        x = aesBlock(key, x);
        ks.insert(ks.end(), x.begin(), x.end());
    }
    return ks;
}

TEST_P(Modes, IncrementingFeedbackFollowsItsModel) {
    Bytes iv = randomBytes(rng, 16);
    iv[0] = 0xFF;  // exercise the carry
    iv[1] = 0xFF;
    Bytes in = randomBytes(rng, 45);

    // IV set before the mode: encrypted once on selection.
    CryptoHandle* h = open(GetParam());
    ASSERT_EQ(setKey(h, key), CRLIB_OK);
    ASSERT_EQ(setIv(h, iv), CRLIB_OK);
    ASSERT_EQ(setInt(h, CTRL_MODE, MODE_INCREMENT_FEEDBACK), CRLIB_OK);
    Bytes ks = incrementModel(key, iv, 3, true);
    Bytes a = run(h, Bytes(in.begin(), in.begin() + 7)).data;
    Bytes b = run(h, Bytes(in.begin() + 7, in.end())).data;
    a.insert(a.end(), b.begin(), b.end());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(a[i], in[i] ^ ks[i]) << i;

    // IV set after the selection: used as it is.
    ASSERT_EQ(setIv(h, iv), CRLIB_OK);
    setInt(h, CTRL_MODE, MODE_INCREMENT_FEEDBACK);  // resets position, encrypts the IV
    ASSERT_EQ(setIv(h, iv), CRLIB_OK);
    ks = incrementModel(key, iv, 1, false);
    Bytes one = run(h, Bytes(16, 0)).data;
    EXPECT_EQ(one, Bytes(ks.begin(), ks.begin() + 16));
}

// Test model of the 128-bit LFSR, on a native 128-bit integer.
__extension__ typedef unsigned __int128 u128;
struct LfsrModel {
    u128 s = 0;
    static constexpr u128 kMask = static_cast<u128>(0xC2000000u) << 96;
    void clock() {
        if (s & 1)
            s = ((s ^ kMask) >> 1) | (static_cast<u128>(1) << 127);
        else
            s >>= 1;
    }
    uint32_t w0() const { return static_cast<uint32_t>(s); }
};

TEST_P(Modes, LfsrSeedAndReadMatchModel) {
    CryptoHandle* h = open(GetParam());
    Bytes seed = randomBytes(rng, 16);
    int32_t len = 16;
    ASSERT_EQ(crlib_control(h, CTRL_SET, CTRL_LFSR, seed.data(), &len), CRLIB_OK);
    LfsrModel m;
    for (int i = 15; i >= 0; --i) m.s = (m.s << 8) | seed[static_cast<size_t>(i)];
    for (int i = 0; i < 128; ++i) m.clock();
    for (int round = 0; round < 5; ++round) {
        Bytes got(16);
        len = 0;
        ASSERT_EQ(crlib_control(h, CTRL_GET, CTRL_LFSR, got.data(), &len), CRLIB_OK);
        ASSERT_EQ(len, 16);
        m.clock();
        for (int i = 0; i < 16; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], static_cast<uint8_t>(m.s >> (8 * i)));
    }
}

TEST_P(Modes, KeystoreMaskedOfbFollowsItsModel) {
    Bytes keystore = randomBytes(rng, 300);
    Bytes seed = randomBytes(rng, 16);
    CryptoHandle* h = open(GetParam());
    ASSERT_EQ(setKey(h, key), CRLIB_OK);

    // Without a keystore the transform is not performed; the output is a copy.
    ASSERT_EQ(setInt(h, CTRL_MODE, MODE_KEYSTORE_OFB), CRLIB_OK);
    Bytes in = randomBytes(rng, 40);
    Output none = run(h, in);
    EXPECT_EQ(none.result, CRLIB_NOT_PERFORMED);
    EXPECT_EQ(none.data, in);

    ASSERT_EQ(crlib_control(h, CTRL_SET, CTRL_KEYSTORE, keystore.data(), nullptr), CRLIB_OK);
    ASSERT_EQ(setInt(h, CTRL_KEYSTORE_SIZE, 300), CRLIB_OK);
    int32_t len = 16;
    ASSERT_EQ(crlib_control(h, CTRL_SET, CTRL_LFSR, seed.data(), &len), CRLIB_OK);
    ASSERT_EQ(setInt(h, CTRL_MODE, MODE_KEYSTORE_OFB), CRLIB_OK);

    LfsrModel m;
    for (int i = 15; i >= 0; --i) m.s = (m.s << 8) | seed[static_cast<size_t>(i)];
    for (int i = 0; i < 128; ++i) m.clock();
    auto draw = [&] {
        m.clock();
        return keystore[m.w0() % 300];
    };
    Bytes x(16);
    for (auto& b : x) b = draw();  // selection fills the IV from the keystore
    Bytes ks;
    for (int blk = 0; blk < 3; ++blk) {
        for (auto& b : x) b ^= draw();
        x = aesBlock(key, x);
        ks.insert(ks.end(), x.begin(), x.end());
    }
    Output o = run(h, in);
    ASSERT_EQ(o.result, CRLIB_OK);
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(o.data[i], in[i] ^ ks[i]) << i;
}

// CBC-MAC model: chain only the blocks that start inside the data.
Bytes cbcMacModel(const Bytes& key, const Bytes& data) {
    size_t n = data.size(), b = 16, r = n % b;
    size_t padded = r + 5 <= b ? n + b - r : n + 2 * b - r;
    Bytes msg = data;
    msg.resize(padded, 0xFF);
    for (int i = 0; i < 4; ++i) msg[padded - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    Bytes chain(16, 0);
    for (size_t off = 0; off < n; off += b) {
        for (size_t i = 0; i < b; ++i) chain[i] ^= msg[off + i];
        chain = aesBlock(key, chain);
    }
    return chain;
}

TEST_P(Modes, CbcMacPadsWithLengthAndIgnoresBlocksPastTheData) {
    CryptoHandle* h = aes(key, MODE_CBC, OP_MAC);
    struct Case {
        size_t n;
        Bytes lastBlockTail;  // what follows the data inside its last block
    } cases[] = {{10, hex("ffff0a000000")}, {12, hex("ffffffff")}, {16, {}}};
    for (const auto& c : cases) {
        Bytes data = randomBytes(rng, c.n);
        Bytes single = data;
        single.insert(single.end(), c.lastBlockTail.begin(), c.lastBlockTail.end());
        ASSERT_EQ(single.size(), 16u);
        uint8_t* out = nullptr;
        int32_t len = 0;
        ASSERT_EQ(crlib_transform(h, data.data(), static_cast<int32_t>(c.n), nullptr, nullptr), CRLIB_OK);
        ASSERT_EQ(crlib_transform(h, nullptr, 0, &out, &len), CRLIB_OK);
        ASSERT_EQ(len, 16);
        EXPECT_EQ(Bytes(out, out + 16), aesBlock(key, single)) << c.n;
        std::free(out);
    }
    // A second closing call in a row gives the cleared chain.
    EXPECT_EQ(run(h, {}).data, Bytes(16, 0));
    // Random lengths, several data calls continuing one chain.
    for (int t = 0; t < 20; ++t) {
        Bytes a = randomBytes(rng, 16 * (rng() % 3)), b = randomBytes(rng, 1 + rng() % 40);
        if (!a.empty()) {
            ASSERT_FALSE(run(h, a).written);
        }
        run(h, b);
        Bytes mac = run(h, {}).data;
        // The model of two calls: chain a's blocks, then b's padded blocks.
        Bytes chain = a.empty() ? Bytes(16, 0) : cbcMacModel(key, a);
        Bytes tail = b;
        size_t n = b.size(), r = n % 16, padded = r + 5 <= 16 ? n + 16 - r : n + 32 - r;
        tail.resize(padded, 0xFF);
        for (int i = 0; i < 4; ++i) tail[padded - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
        for (size_t off = 0; off < n; off += 16) {
            for (size_t i = 0; i < 16; ++i) chain[i] ^= tail[off + i];
            chain = aesBlock(key, chain);
        }
        EXPECT_EQ(mac, chain);
    }
    EXPECT_EQ(cbcMacModel(key, Bytes(16, 7)), aesBlock(key, Bytes(16, 7)));
}

TEST_P(Modes, BlockCipherHashIsDaviesMeyerAndRekeysTheHandle) {
    CryptoHandle* h = aes(key, MODE_CBC, OP_HASH);
    Bytes iv = randomBytes(rng, 16);
    ASSERT_EQ(setIv(h, iv), CRLIB_OK);
    // Empty message: one piece of twelve 0xFF and a zero length.
    Bytes piece = hex("ffffffffffffffffffffffff00000000");
    Output o = run(h, {});
    ASSERT_EQ(o.result, CRLIB_OK);
    Bytes expect = aesBlock(piece, iv);
    for (size_t i = 0; i < 16; ++i) expect[i] ^= iv[i];
    EXPECT_EQ(o.data, expect);
    EXPECT_EQ(getIv(h), iv);  // the IV is not changed
    // The cipher now holds the last piece as its key.
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_ENCRYPT), CRLIB_OK);
    ASSERT_EQ(setInt(h, CTRL_MODE, MODE_ECB), CRLIB_OK);
    Bytes blk = randomBytes(rng, 16);
    EXPECT_EQ(run(h, blk).data, aesBlock(piece, blk));

    // A longer message, against the model.
    CryptoHandle* g = aes(key, MODE_CBC, OP_HASH);
    Bytes msg = randomBytes(rng, 40);
    Bytes padded = msg;
    padded.resize(64, 0xFF);  // r = 8: 8 + 5 <= 16, so one more piece
    padded.resize(48, 0xFF);
    for (int i = 0; i < 4; ++i) padded[44 + static_cast<size_t>(i)] = static_cast<uint8_t>(40 >> (8 * i));
    Bytes value(16, 0);
    for (size_t off = 0; off < 48; off += 16) {
        Bytes e = aesBlock(Bytes(padded.begin() + off, padded.begin() + off + 16), value);
        for (size_t i = 0; i < 16; ++i) value[i] ^= e[i];
    }
    EXPECT_EQ(run(g, msg).data, value);
}

TEST_P(Modes, InPlaceTransformMatchesTheBufferedOneAndKeepsTheChain) {
    struct Case {
        int32_t mode, op;
        size_t unit;  // the lengths a call takes
    } cases[] = {{MODE_ECB, OP_ENCRYPT, 16}, {MODE_ECB, OP_DECRYPT, 16}, {MODE_CBC, OP_ENCRYPT, 16},
                 {MODE_CBC, OP_DECRYPT, 16}, {MODE_CFB8, OP_ENCRYPT, 1}, {MODE_OFB, OP_DECRYPT, 1}};
    for (const auto& c : cases) {
        Bytes k = randomBytes(rng, 16), iv = randomBytes(rng, 16);
        CryptoHandle* buffered = aes(k, c.mode, c.op);
        CryptoHandle* inPlace = aes(k, c.mode, c.op);
        if (c.mode != MODE_ECB) {
            ASSERT_EQ(setIv(buffered, iv), CRLIB_OK);
            ASSERT_EQ(setIv(inPlace, iv), CRLIB_OK);
        }
        // Several calls in a row: the chaining value carries over the same way.
        for (int call = 0; call < 4; ++call) {
            Bytes data = randomBytes(rng, c.unit * (1 + rng() % 90));
            Output o = run(buffered, data);
            ASSERT_EQ(o.result, CRLIB_OK);
            ASSERT_EQ(crlib_transform_in_place(inPlace, data.data(), int32_t(data.size())), CRLIB_OK);
            EXPECT_EQ(data, o.data) << "mode " << c.mode << " op " << c.op << " call " << call;
        }
        if (c.mode != MODE_ECB) {
            EXPECT_EQ(getIv(inPlace), getIv(buffered)) << "mode " << c.mode;
        }
        crlib_remove_handle(buffered);
        crlib_remove_handle(inPlace);
    }
}

TEST_P(Modes, InPlaceTransformRefusesWhatWouldChangeTheLength) {
    Bytes data = randomBytes(rng, 40);
    const Bytes before = data;
    CryptoHandle* cbc = aes(key, MODE_CBC, OP_ENCRYPT);
    // A part block: the buffered transform would pad it to 48 bytes.
    EXPECT_EQ(crlib_transform_in_place(cbc, data.data(), 40), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform_in_place(cbc, data.data(), -16), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform_in_place(cbc, nullptr, 16), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform_in_place(nullptr, data.data(), 16), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform_in_place(aes(key, MODE_CBC, OP_MAC), data.data(), 16), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform_in_place(aes(key, MODE_CBC, OP_HASH), data.data(), 16), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform_in_place(open("ossl-sha1"), data.data(), 16), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(data, before);
    // Nothing to do is done.
    EXPECT_EQ(crlib_transform_in_place(cbc, nullptr, 0), CRLIB_OK);
}

TEST_P(Modes, KeylessAndMissingPrerequisitesAreRefused) {
    CryptoHandle* h = aes(key, MODE_CBC, OP_HASH);
    // A key length too short to carry the length field is refused, not overrun.
    ASSERT_EQ(setInt(h, CTRL_KEY_LENGTH, 2), CRLIB_OK);
    EXPECT_EQ(run(h, Bytes(5, 1)).result, CRLIB_INVALID_ARGUMENT);
    ASSERT_EQ(setInt(h, CTRL_KEY_LENGTH, 0), CRLIB_OK);
    EXPECT_EQ(run(h, Bytes(5, 1)).result, CRLIB_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(, Modes, ::testing::Values("ossl-aes", "aes"), [](const auto& param_info) {
    return std::string(param_info.param) == "aes" ? std::string("builtin_aes") : std::string("openssl_aes");
});

}  // namespace
}  // namespace corvan::crypto::test
