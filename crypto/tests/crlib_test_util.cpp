#include "crlib_test_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <cstring>
#include <stdexcept>

namespace corvan::crypto::test {

Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == ' ') {
            --i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string toHex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

Output run(CryptoHandle* h, const Bytes& in) {
    uint8_t* out = nullptr;
    int32_t len = -7;
    Output o;
    o.result = crlib_transform(h, in.empty() ? nullptr : in.data(), static_cast<int32_t>(in.size()), &out, &len);
    if (out) {
        o.written = true;
        o.data.assign(out, out + len);
        std::free(out);
    }
    return o;
}

int32_t setInt(CryptoHandle* h, int32_t kind, int32_t value) {
    return crlib_control(h, CTRL_SET, kind, &value, nullptr);
}

int32_t getInt(CryptoHandle* h, int32_t kind, int32_t& value) {
    return crlib_control(h, CTRL_GET, kind, &value, nullptr);
}

int32_t setKey(CryptoHandle* h, const Bytes& key) {
    int32_t len = static_cast<int32_t>(key.size());
    Bytes copy = key;
    copy.push_back(0);  // a non-null value even for an empty key
    return crlib_control(h, CTRL_SET, CTRL_KEY, copy.data(), &len);
}

int32_t setIv(CryptoHandle* h, const Bytes& iv) {
    int32_t len = static_cast<int32_t>(iv.size());
    Bytes copy = iv;
    return crlib_control(h, CTRL_SET, CTRL_IV, copy.data(), &len);
}

Bytes getIv(CryptoHandle* h) {
    int32_t bl = 0;
    getInt(h, CTRL_BLOCK_LENGTH, bl);
    Bytes iv(static_cast<size_t>(bl));
    int32_t len = bl;
    EXPECT_EQ(crlib_control(h, CTRL_GET, CTRL_IV, iv.data(), &len), CRLIB_OK);
    iv.resize(static_cast<size_t>(len));
    return iv;
}

namespace {

// ---- "ossl-aes": the block callbacks over OpenSSL's AES in ECB ----
struct OsslAes {
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
};

const EVP_CIPHER* aesFor(int32_t length) {
    return length == 32 ? EVP_aes_256_ecb() : length == 24 ? EVP_aes_192_ecb() : EVP_aes_128_ecb();
}

int32_t osslAesCreate(AlgorithmContext* c) {
    auto* s = new OsslAes{EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_new()};
    c->state = s;
    return 1;
}
int32_t osslAesDestroy(AlgorithmContext* c) {
    auto* s = static_cast<OsslAes*>(c->state);
    EVP_CIPHER_CTX_free(s->enc);
    EVP_CIPHER_CTX_free(s->dec);
    delete s;
    c->state = nullptr;
    return 1;
}
int32_t osslAesSetKey(AlgorithmContext* c, const uint8_t* key, int32_t length) {
    auto* s = static_cast<OsslAes*>(c->state);
    uint8_t k[32] = {};
    std::memcpy(k, key, static_cast<size_t>(std::min(length, 32)));
    int ok = EVP_EncryptInit_ex(s->enc, aesFor(length), nullptr, k, nullptr) &&
             EVP_DecryptInit_ex(s->dec, aesFor(length), nullptr, k, nullptr);
    EVP_CIPHER_CTX_set_padding(s->enc, 0);
    EVP_CIPHER_CTX_set_padding(s->dec, 0);
    return ok ? 1 : 0;
}
int32_t osslAesEncrypt(AlgorithmContext* c, const uint8_t* in, uint8_t* out) {
    int n = 0;
    uint8_t tmp[16];
    int ok = EVP_EncryptUpdate(static_cast<OsslAes*>(c->state)->enc, tmp, &n, in, 16);
    std::memcpy(out, tmp, 16);
    return ok && n == 16 ? 1 : 0;
}
int32_t osslAesDecrypt(AlgorithmContext* c, const uint8_t* in, uint8_t* out) {
    int n = 0;
    uint8_t tmp[16];
    int ok = EVP_DecryptUpdate(static_cast<OsslAes*>(c->state)->dec, tmp, &n, in, 16);
    std::memcpy(out, tmp, 16);
    return ok && n == 16 ? 1 : 0;
}

// ---- OpenSSL digests; the EVP context lives in the ivBuffer field ----
template <const EVP_MD* (*Md)()>
struct OsslDigest {
    static int32_t create(AlgorithmContext* c) {
        c->ivBuffer = EVP_MD_CTX_new();
        return c->ivBuffer ? 1 : 0;
    }
    static int32_t destroy(AlgorithmContext* c) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(c->ivBuffer));
        c->ivBuffer = nullptr;
        return 1;
    }
    static int32_t init(AlgorithmContext* c) {
        return EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(c->ivBuffer), Md(), nullptr);
    }
    static int32_t update(AlgorithmContext* c, const uint8_t* d, int32_t n) {
        return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(c->ivBuffer), d, static_cast<size_t>(n));
    }
    static int32_t final(AlgorithmContext* c, uint8_t* out) {
        unsigned len = 0;
        return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(c->ivBuffer), out, &len);
    }
};

AlgorithmDescriptor g_osslAes, g_osslSha1, g_osslSha256, g_osslMd5;

template <const EVP_MD* (*Md)()>
void fillDigest(AlgorithmDescriptor& d, const char* name, int32_t id, int32_t keySize, int32_t size) {
    std::memset(&d, 0, sizeof d);
    d.category = Digest;
    std::strncpy(d.name, name, sizeof d.name - 1);
    d.id = id;
    d.blockSize = 64;
    d.keySize = keySize;
    d.ivOrDigestSize = size;
    d.setKey.init = OsslDigest<Md>::init;
    d.encrypt.update = OsslDigest<Md>::update;
    d.decrypt.final = OsslDigest<Md>::final;
    d.create = OsslDigest<Md>::create;
    d.destroy = OsslDigest<Md>::destroy;
}

}  // namespace

void registerOpensslAlgorithms() {
    std::memset(&g_osslAes, 0, sizeof g_osslAes);
    g_osslAes.category = BlockCipher;
    std::strcpy(g_osslAes.name, "ossl-aes");
    g_osslAes.id = 0x7001;
    g_osslAes.blockSize = 16;
    g_osslAes.keySize = 16;
    g_osslAes.ivOrDigestSize = 16;
    g_osslAes.setKey.setKey = osslAesSetKey;
    g_osslAes.encrypt.encrypt = osslAesEncrypt;
    g_osslAes.decrypt.decrypt = osslAesDecrypt;
    g_osslAes.create = osslAesCreate;
    g_osslAes.destroy = osslAesDestroy;
    ASSERT_EQ(crlib_register_algorithm(&g_osslAes), CRLIB_OK);
    fillDigest<EVP_sha1>(g_osslSha1, "ossl-sha1", 0x7005, 16, 20);
    fillDigest<EVP_sha256>(g_osslSha256, "ossl-sha256", 0x700D, 32, 32);
    fillDigest<EVP_md5>(g_osslMd5, "ossl-md5", 0x7004, 16, 16);
    ASSERT_EQ(crlib_register_algorithm(&g_osslSha1), CRLIB_OK);
    ASSERT_EQ(crlib_register_algorithm(&g_osslSha256), CRLIB_OK);
    ASSERT_EQ(crlib_register_algorithm(&g_osslMd5), CRLIB_OK);
}

Bytes aesBlock(const Bytes& key, const Bytes& block) {
    return evpCipher(key.size() == 32 ? "AES-256-ECB" : key.size() == 24 ? "AES-192-ECB" : "AES-128-ECB", key, {},
                     block, true);
}

Bytes evpCipher(const char* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, cipher, nullptr);
    if (!c) throw std::runtime_error(std::string("no cipher ") + cipher);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(in.size() + 64);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

Bytes evpDigest(const char* md, const Bytes& in) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_get_digestbyname(md), nullptr);
    out.resize(len);
    return out;
}

Bytes evpHmac(const char* md, const Bytes& key, const Bytes& in) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    static const uint8_t empty = 0;
    HMAC(EVP_get_digestbyname(md), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), in.data(),
         in.size(), out.data(), &len);
    out.resize(len);
    return out;
}

void CrlibTest::SetUp() {
    ASSERT_EQ(crlib_init(), CRLIB_OK);
    registerOpensslAlgorithms();
}

void CrlibTest::TearDown() { crlib_finalize(); }

CryptoHandle* CrlibTest::open(const char* name) {
    CryptoHandle* h = nullptr;
    EXPECT_EQ(crlib_create_handle(&h, name), CRLIB_OK) << name;
    return h;
}

}  // namespace corvan::crypto::test
