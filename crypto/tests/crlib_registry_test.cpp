// The registry, handles, control settings and listings.
#include <cstring>

#include "crlib_test_util.h"
#include "platform/registry.h"

namespace corvan::crypto::test {
namespace {

TEST(CrlibLifecycle, CallsBeforeInitAndDoubleFinalize) {
    crlib_finalize();
    CryptoHandle* h = nullptr;
    EXPECT_EQ(crlib_create_handle(&h, "aes"), CRLIB_NOT_INITIALISED);
    std::string text = "x";
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, BlockCipher, text), CRLIB_NOT_INITIALISED);
    EXPECT_EQ(crlib_finalize(), CRLIB_NOT_INITIALISED);
    ASSERT_EQ(crlib_init(), CRLIB_OK);
    EXPECT_EQ(crlib_finalize(), CRLIB_OK);
    EXPECT_EQ(crlib_finalize(), CRLIB_NOT_INITIALISED);
}

TEST(CrlibLifecycle, ReinitRemovesOldHandlesAndRefusesTheirRemoval) {
    ASSERT_EQ(crlib_init(), CRLIB_OK);
    CryptoHandle* old = nullptr;
    ASSERT_EQ(crlib_create_handle(&old, "sha1"), CRLIB_OK);
    std::string before;
    crlib_list_algorithms(LIST_REGISTERED, Digest, before);
    ASSERT_EQ(crlib_init(), CRLIB_OK);
    // The old pointer is dangling; removal must recognise it is not open.
    EXPECT_EQ(crlib_remove_handle(old), CRLIB_INVALID_ARGUMENT);
    CryptoHandle* h = nullptr;
    ASSERT_EQ(crlib_create_handle(&h, "sha1"), CRLIB_OK);
    EXPECT_EQ(crlib_remove_handle(h), CRLIB_OK);
    EXPECT_EQ(crlib_remove_handle(h), CRLIB_INVALID_ARGUMENT);  // not twice
    std::string after;
    crlib_list_algorithms(LIST_REGISTERED, Digest, after);
    EXPECT_EQ(before, after);
    crlib_finalize();
}

class Registry : public CrlibTest {};

TEST_F(Registry, HandleCreationByExactName) {
    CryptoHandle* h = nullptr;
    EXPECT_EQ(crlib_create_handle(&h, nullptr), CRLIB_INVALID_ARGUMENT);
    for (const char* bad : {"SHA1", "Aes", "aes ", "", "nosuch"})
        EXPECT_EQ(crlib_create_handle(&h, bad), CRLIB_NO_HANDLE) << bad;
    for (const char* good : {"sha1", "aes", "des", "3des", "aes256", "md5", "sha256"}) {
        ASSERT_EQ(crlib_create_handle(&h, good), CRLIB_OK) << good;
        EXPECT_STREQ(h->descriptor->name, good);
        EXPECT_EQ(crlib_remove_handle(h), CRLIB_OK);
    }
}

TEST_F(Registry, NameAndIdLookups) {
    char name[32];
    std::strcpy(name, "unchanged");
    EXPECT_EQ(crlib_algorithm_name(0x1006, name), CRLIB_OK);
    EXPECT_STREQ(name, "aes256");
    std::strcpy(name, "unchanged");
    EXPECT_EQ(crlib_algorithm_name(0x4242, name), CRLIB_NOT_PERFORMED);
    EXPECT_STREQ(name, "unchanged");
    int32_t id = 0;
    struct {
        const char* name;
        int32_t id;
    } table[] = {{"3des", 0x1003}, {"des", 0x1002},    {"aes", 0x1004},  {"aes256", 0x1006},
                 {"md5", 0x5004},  {"sha1", 0x5005},   {"sha256", 0x500D}};
    for (const auto& row : table) {
        EXPECT_EQ(crlib_algorithm_id(row.name, &id), CRLIB_OK);
        EXPECT_EQ(id, row.id) << row.name;
        EXPECT_EQ(crlib_algorithm_name(row.id, name), CRLIB_OK);
        EXPECT_STREQ(name, row.name);
    }
    EXPECT_EQ(crlib_algorithm_id("AES", &id), CRLIB_NOT_PERFORMED);
    EXPECT_EQ(crlib_algorithm_id(nullptr, &id), CRLIB_NOT_PERFORMED);
}

TEST_F(Registry, NewHandlesStartFromTheDescriptor) {
    struct Row {
        const char* name;
        int32_t keySize, blockSize, ivOrDigest, operation;
    } rows[] = {{"3des", 24, 8, 8, OP_ENCRYPT},    {"des", 8, 8, 8, OP_ENCRYPT},   {"aes", 16, 16, 16, OP_ENCRYPT},
                {"aes256", 32, 16, 16, OP_ENCRYPT}, {"md5", 16, 64, 16, OP_HASH},  {"sha1", 16, 64, 20, OP_HASH},
                {"sha256", 32, 64, 32, OP_HASH}};
    for (const auto& r : rows) {
        CryptoHandle* h = open(r.name);
        int32_t v = 0;
        EXPECT_EQ(getInt(h, CTRL_KEY_LENGTH, v), CRLIB_OK);
        EXPECT_EQ(v, r.keySize) << r.name;
        EXPECT_EQ(getInt(h, CTRL_BLOCK_LENGTH, v), CRLIB_OK);
        EXPECT_EQ(v, r.blockSize) << r.name;
        EXPECT_EQ(getInt(h, CTRL_DIGEST_LENGTH, v), CRLIB_OK);
        EXPECT_EQ(v, r.ivOrDigest) << r.name;
        EXPECT_EQ(getInt(h, CTRL_OPERATION, v), CRLIB_OK);
        EXPECT_EQ(v, r.operation) << r.name;
        if (r.operation == OP_ENCRYPT) {
            EXPECT_EQ(getInt(h, CTRL_MODE, v), CRLIB_OK);
            EXPECT_EQ(v, MODE_ECB);
            EXPECT_EQ(getIv(h), Bytes(static_cast<size_t>(r.blockSize), 0));
        } else {
            EXPECT_EQ(getInt(h, CTRL_MODE, v), CRLIB_NOT_APPLICABLE);
        }
    }
}

TEST_F(Registry, HandleListKeepsOrderWhenOneIsRemoved) {
    CryptoHandle* a = open("aes");
    CryptoHandle* b = open("des");
    CryptoHandle* c = open("md5");
    ASSERT_EQ(crlib_remove_handle(b), CRLIB_OK);
    EXPECT_EQ(c->next, a);
    EXPECT_EQ(a->prev, c);
    EXPECT_EQ(c->prev, nullptr);
    EXPECT_EQ(a->next, nullptr);
}

TEST_F(Registry, ListingRegisteredAndFromRegistry) {
    crlib_finalize();
    ASSERT_EQ(crlib_init(), CRLIB_OK);  // without the OpenSSL twins
    std::string text;
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, Digest, text), CRLIB_OK);
    EXPECT_EQ(text, "sha256,sha1,md5");
    for (int32_t cat : {int32_t{StreamCipher}, int32_t{PublicKey}, int32_t{Compression}, int32_t{Random}, 0, 7}) {
        text = "junk";
        EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, cat, text), CRLIB_OK);
        EXPECT_EQ(text, "") << cat;
    }
    text = "junk";
    EXPECT_EQ(crlib_list_algorithms(3, BlockCipher, text), CRLIB_OK);
    EXPECT_EQ(text, "");

    // The sized form refuses a buffer that is too small instead of overrunning it.
    char small[8];
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, Digest, small, sizeof small), CRLIB_INVALID_ARGUMENT);
    EXPECT_STREQ(small, "");
    char big[64];
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTERED, Digest, big, sizeof big), CRLIB_OK);
    EXPECT_STREQ(big, "sha256,sha1,md5");

    // Source 2 lists value names from the registry, skipping signatures,
    // the unnamed value and names too long for the enumeration buffer.
    auto reg = std::make_shared<platform::MemoryRegistry>();
    const std::string key = "SOFTWARE\\Telmoris\\CryptoLibrary\\Digest";
    reg->setString(platform::RegistryRoot::LocalMachine, key, "sha256", "x");
    reg->setString(platform::RegistryRoot::LocalMachine, key, "sha256_sign", "x");
    reg->setString(platform::RegistryRoot::LocalMachine, key, "", "default");
    reg->setString(platform::RegistryRoot::LocalMachine, key, std::string(64, 'n'), "x");
    reg->setString(platform::RegistryRoot::LocalMachine, key, "md5", "x");
    platform::installProcessRegistry(reg);
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTRY, Digest, text), CRLIB_OK);
    EXPECT_EQ(text, "sha256,md5");
    EXPECT_EQ(crlib_list_algorithms(LIST_REGISTRY, BlockCipher, text), CRLIB_OK);
    EXPECT_EQ(text, "");  // no such key
    platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
}

// One table of control results: (handle, direction, kind, value, length) -> result.
TEST_F(Registry, ControlResults) {
    CryptoHandle* aes = open("aes");
    CryptoHandle* sha = open("sha1");
    int32_t v = 0;
    struct Row {
        const char* what;
        CryptoHandle* h;
        int32_t dir, kind, value;
        bool withLength;
        int32_t length;
        int32_t expect;
    } rows[] = {
        {"bad direction", aes, 3, CTRL_KEY_LENGTH, 0, false, 0, CRLIB_INVALID_ARGUMENT},
        {"kind 0", aes, CTRL_SET, 0, 0, false, 0, CRLIB_OK},
        {"kind 17", aes, CTRL_GET, 17, 0, false, 0, CRLIB_OK},
        {"kind 7", aes, CTRL_SET, CTRL_NONE, 0, false, 0, CRLIB_OK},
        {"get key", aes, CTRL_GET, CTRL_KEY, 0, false, 0, CRLIB_OK},
        {"mode 0", aes, CTRL_SET, CTRL_MODE, 0, false, 0, CRLIB_SET_FAILED},
        {"mode 7", aes, CTRL_SET, CTRL_MODE, 7, false, 0, CRLIB_SET_FAILED},
        {"mode on digest", sha, CTRL_SET, CTRL_MODE, 2, false, 0, CRLIB_SET_FAILED},
        {"operation 3", aes, CTRL_SET, CTRL_OPERATION, 3, false, 0, CRLIB_SET_FAILED},
        {"digest operation 1", sha, CTRL_SET, CTRL_OPERATION, 1, false, 0, CRLIB_SET_FAILED},
        {"keystore size 8", aes, CTRL_SET, CTRL_KEYSTORE_SIZE, 8, false, 0, CRLIB_KEYSTORE_TOO_SMALL},
        {"keystore size 4096", aes, CTRL_SET, CTRL_KEYSTORE_SIZE, 4096, false, 0, CRLIB_OK},
        {"iv get length 8", aes, CTRL_GET, CTRL_IV, 0, true, 8, CRLIB_BAD_IV_LENGTH},
        {"iv get no length", aes, CTRL_GET, CTRL_IV, 0, false, 0, CRLIB_INVALID_ARGUMENT},
        {"iv set on digest 64", sha, CTRL_SET, CTRL_IV, 0, true, 64, CRLIB_IV_NOT_SET_CATEGORY},
        {"iv set on digest 16", sha, CTRL_SET, CTRL_IV, 0, true, 16, CRLIB_BAD_IV_LENGTH},
        {"iv get on digest", sha, CTRL_GET, CTRL_IV, 0, true, 64, CRLIB_NOT_APPLICABLE},
        {"key no length", aes, CTRL_SET, CTRL_KEY, 0, false, 0, CRLIB_INVALID_ARGUMENT},
        {"key negative length", aes, CTRL_SET, CTRL_KEY, 0, true, -1, CRLIB_INVALID_ARGUMENT},
        {"lfsr zero seed", aes, CTRL_SET, CTRL_LFSR, 0, true, 16, CRLIB_BAD_LFSR_SEED},
        {"lfsr length 15", aes, CTRL_SET, CTRL_LFSR, 1, true, 15, CRLIB_BAD_LFSR_SEED},
        {"lfsr get on digest", sha, CTRL_GET, CTRL_LFSR, 0, true, 16, CRLIB_BAD_LFSR_SEED},
        {"feedback on block", aes, CTRL_GET, CTRL_STREAM_FEEDBACK, 0, false, 0, CRLIB_NOT_APPLICABLE},
        // Lengths a handle's buffers cannot carry are refused.
        {"block length 8 on aes", aes, CTRL_SET, CTRL_BLOCK_LENGTH, 8, false, 0, CRLIB_SET_FAILED},
        {"block length 32 on aes", aes, CTRL_SET, CTRL_BLOCK_LENGTH, 32, false, 0, CRLIB_SET_FAILED},
        {"block length 16 on aes", aes, CTRL_SET, CTRL_BLOCK_LENGTH, 16, false, 0, CRLIB_OK},
        {"block length 65 on sha1", sha, CTRL_SET, CTRL_BLOCK_LENGTH, 65, false, 0, CRLIB_SET_FAILED},
        {"digest length 0", sha, CTRL_SET, CTRL_DIGEST_LENGTH, 0, false, 0, CRLIB_SET_FAILED},
        {"digest length 65", sha, CTRL_SET, CTRL_DIGEST_LENGTH, 65, false, 0, CRLIB_SET_FAILED},
        {"digest length on block", aes, CTRL_SET, CTRL_DIGEST_LENGTH, 4, false, 0, CRLIB_OK},
    };
    for (const auto& r : rows) {
        uint8_t buf[256] = {};
        std::memcpy(buf, &r.value, sizeof r.value);
        int32_t len = r.length;
        EXPECT_EQ(crlib_control(r.h, r.dir, r.kind, buf, r.withLength ? &len : nullptr), r.expect) << r.what;
    }
    EXPECT_EQ(crlib_control(nullptr, CTRL_GET, CTRL_KEY_LENGTH, &v, nullptr), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_control(aes, CTRL_SET, CTRL_NONE, nullptr, nullptr), CRLIB_INVALID_ARGUMENT);
    // Side effects: operation 8 selects CBC; block length unchanged after refusals.
    ASSERT_EQ(setInt(aes, CTRL_OPERATION, OP_MAC), CRLIB_OK);
    EXPECT_EQ(getInt(aes, CTRL_MODE, v), CRLIB_OK);
    EXPECT_EQ(v, MODE_CBC);
    EXPECT_EQ(getInt(aes, CTRL_BLOCK_LENGTH, v), CRLIB_OK);
    EXPECT_EQ(v, 16);
    // A digest length set on "aes" changes nothing.
    EXPECT_EQ(getInt(aes, CTRL_DIGEST_LENGTH, v), CRLIB_OK);
    EXPECT_EQ(v, 16);
}

TEST_F(Registry, DigestLengthSetIsSharedAndNeverOverrunsTheFinal) {
    CryptoHandle* a = open("ossl-sha256");
    CryptoHandle* b = open("ossl-sha256");
    ASSERT_EQ(setInt(a, CTRL_DIGEST_LENGTH, 4), CRLIB_OK);
    int32_t v = 0;
    EXPECT_EQ(getInt(b, CTRL_DIGEST_LENGTH, v), CRLIB_OK);
    EXPECT_EQ(v, 4);
    run(a, Bytes(10, 'a'));
    Output o = run(a, {});  // the module writes 32 bytes; the caller gets 4
    ASSERT_EQ(o.result, CRLIB_OK);
    Bytes full = evpDigest("SHA256", Bytes(10, 'a'));
    EXPECT_EQ(o.data, Bytes(full.begin(), full.begin() + 4));
    ASSERT_EQ(setInt(a, CTRL_OPERATION, OP_MAC), CRLIB_OK);
    ASSERT_EQ(setKey(a, Bytes(100, 7)), CRLIB_OK);  // long key: digest into a scratch buffer
    EXPECT_EQ(run(a, Bytes(3, 1)).result, CRLIB_OK);
    EXPECT_EQ(run(a, {}).data.size(), 4u);
}

// A block cipher's key length is bounded by the longest key it can use:
// the block-cipher hash pads every message to a multiple of it.
TEST_F(Registry, BlockKeyLengthIsBoundedByTheCipher) {
    struct Row {
        const char* name;
        int32_t value;
        int32_t expect;
    } rows[] = {
        {"aes", 0, CRLIB_OK},          {"aes", 16, CRLIB_OK},         {"aes", 32, CRLIB_OK},
        {"aes", 33, CRLIB_SET_FAILED}, {"aes", -1, CRLIB_SET_FAILED}, {"aes", INT32_MAX, CRLIB_SET_FAILED},
        {"aes256", 32, CRLIB_OK},      {"des", 32, CRLIB_OK},         {"3des", 1 << 20, CRLIB_SET_FAILED},
        {"vesk2fast", 64, CRLIB_SET_FAILED},
    };
    for (const auto& r : rows) {
        CryptoHandle* h = open(r.name);
        int32_t before = 0;
        ASSERT_EQ(getInt(h, CTRL_KEY_LENGTH, before), CRLIB_OK);
        EXPECT_EQ(setInt(h, CTRL_KEY_LENGTH, r.value), r.expect) << r.name << " " << r.value;
        int32_t after = 0;
        ASSERT_EQ(getInt(h, CTRL_KEY_LENGTH, after), CRLIB_OK);
        EXPECT_EQ(after, r.expect == CRLIB_OK ? r.value : before) << r.name << " " << r.value;
    }
    // After a refused length the block-cipher hash of a short input runs
    // with the cipher's own key length.
    CryptoHandle* h = open("aes");
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_HASH), CRLIB_OK);
    EXPECT_EQ(setInt(h, CTRL_KEY_LENGTH, INT32_MAX), CRLIB_SET_FAILED);
    Output o = run(h, Bytes(1, 0x42));
    EXPECT_EQ(o.result, CRLIB_OK);
    EXPECT_EQ(o.data.size(), 16u);
    // A digest's key length is the HMAC key length and is not bounded here.
    EXPECT_EQ(setInt(open("sha1"), CTRL_KEY_LENGTH, 1000), CRLIB_OK);
}

// A digest length above the module's digest hands out the digest followed
// by zeros, for plain digests and HMAC alike.
TEST_F(Registry, DigestLengthAboveTheDigestZeroFillsTheTail) {
    for (const char* name : {"sha1", "md5", "sha256", "ossl-sha1"}) {
        CryptoHandle* h = open(name);
        const char* evp = std::strstr(name, "sha1") ? "SHA1" : std::strcmp(name, "md5") == 0 ? "MD5" : "SHA256";
        const Bytes msg(10, 'a');
        const Bytes full = evpDigest(evp, msg);
        ASSERT_EQ(setInt(h, CTRL_DIGEST_LENGTH, 64), CRLIB_OK);
        Bytes expect = full;
        expect.resize(64, 0);
        ASSERT_EQ(run(h, msg).result, CRLIB_OK);
        EXPECT_EQ(run(h, {}).data, expect) << name;

        ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_MAC), CRLIB_OK);
        ASSERT_EQ(setKey(h, Bytes(20, 7)), CRLIB_OK);
        ASSERT_EQ(run(h, msg).result, CRLIB_OK);
        Output mac = run(h, {});
        ASSERT_EQ(mac.result, CRLIB_OK);
        ASSERT_EQ(mac.data.size(), 64u);
        EXPECT_EQ(Bytes(mac.data.begin() + static_cast<long>(full.size()), mac.data.end()),
                  Bytes(64 - full.size(), 0))
            << name;
        ASSERT_EQ(setInt(h, CTRL_DIGEST_LENGTH, static_cast<int32_t>(full.size())), CRLIB_OK);
    }
}

TEST_F(Registry, ContextCopiesRefuseForeignBuffersAndSizes) {
    CryptoHandle* a = open("aes");
    CryptoHandle* b = open("aes");
    AlgorithmContext ctx{};
    ASSERT_EQ(crlib_control(a, CTRL_GET, CTRL_CONTEXT_ALL, &ctx, nullptr), CRLIB_OK);
    EXPECT_EQ(ctx.blockLength, 16);
    EXPECT_EQ(ctx.keystoreSize, 4096);
    // Writing back what was read is fine.
    EXPECT_EQ(crlib_control(a, CTRL_SET, CTRL_CONTEXT_ALL, &ctx, nullptr), CRLIB_OK);
    // Another handle's buffers are refused: b would point at a's IV and state.
    EXPECT_EQ(crlib_control(b, CTRL_SET, CTRL_CONTEXT_ALL, &ctx, nullptr), CRLIB_SET_FAILED);
    EXPECT_EQ(crlib_control(b, CTRL_SET, CTRL_CONTEXT_FIRST6, &ctx, nullptr), CRLIB_SET_FAILED);
    // The first four fields carry no buffers and copy between handles.
    ctx.mode = MODE_OFB;
    EXPECT_EQ(crlib_control(b, CTRL_SET, CTRL_CONTEXT_FIRST4, &ctx, nullptr), CRLIB_OK);
    int32_t v = 0;
    getInt(b, CTRL_MODE, v);
    EXPECT_EQ(v, MODE_OFB);
    // Sizes beyond the buffers and impossible modes are refused.
    AlgorithmContext bad = ctx;
    bad.blockLength = 64;
    EXPECT_EQ(crlib_control(b, CTRL_SET, CTRL_CONTEXT_FIRST2, &bad, nullptr), CRLIB_SET_FAILED);
    bad = ctx;
    bad.mode = 9;
    EXPECT_EQ(crlib_control(b, CTRL_SET, CTRL_CONTEXT_FIRST4, &bad, nullptr), CRLIB_SET_FAILED);
    ASSERT_EQ(crlib_control(b, CTRL_GET, CTRL_CONTEXT_ALL, &bad, nullptr), CRLIB_OK);
    bad.position = 17;
    EXPECT_EQ(crlib_control(b, CTRL_SET, CTRL_CONTEXT_FIRST6, &bad, nullptr), CRLIB_SET_FAILED);
    ASSERT_EQ(crlib_control(b, CTRL_GET, CTRL_CONTEXT_ALL, &bad, nullptr), CRLIB_OK);
    bad.keystoreSize = 0;
    EXPECT_EQ(crlib_control(b, CTRL_SET, CTRL_CONTEXT_ALL, &bad, nullptr), CRLIB_SET_FAILED);
    // A digest keeps its own key block.
    CryptoHandle* s = open("sha1");
    CryptoHandle* t = open("sha1");
    ASSERT_EQ(setKey(s, Bytes(20, 1)), CRLIB_OK);
    AlgorithmContext sc{};
    ASSERT_EQ(crlib_control(s, CTRL_GET, CTRL_CONTEXT_FIRST6, &sc, nullptr), CRLIB_OK);
    EXPECT_EQ(crlib_control(t, CTRL_SET, CTRL_CONTEXT_FIRST6, &sc, nullptr), CRLIB_SET_FAILED);
}

TEST_F(Registry, BlockHashFailsWhenTheCipherRefusesAPieceAsKey) {
    // vesk2 takes 32-byte keys only; with a key length of 16 every piece is
    // refused, and the hash must say so instead of hashing nothing.
    CryptoHandle* h = open("vesk2");
    ASSERT_EQ(setKey(h, Bytes(32, 1)), CRLIB_OK);
    ASSERT_EQ(setInt(h, CTRL_OPERATION, OP_HASH), CRLIB_OK);
    ASSERT_EQ(setInt(h, CTRL_KEY_LENGTH, 16), CRLIB_OK);
    EXPECT_EQ(run(h, Bytes(40, 2)).result, CRLIB_CALLBACK_FAILED);
    ASSERT_EQ(setInt(h, CTRL_KEY_LENGTH, 32), CRLIB_OK);
    Output ok = run(h, Bytes(40, 2));
    EXPECT_EQ(ok.result, CRLIB_OK);
    EXPECT_EQ(ok.data.size(), 16u);
}

TEST_F(Registry, TransformArgumentChecks) {
    CryptoHandle* h = open("aes");
    uint8_t* out = nullptr;
    int32_t len = 0;
    EXPECT_EQ(crlib_transform(nullptr, nullptr, 0, &out, &len), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform(h, nullptr, 5, &out, &len), CRLIB_INVALID_ARGUMENT);
    uint8_t in[4] = {};
    EXPECT_EQ(crlib_transform(h, in, -1, &out, &len), CRLIB_INVALID_ARGUMENT);
    EXPECT_EQ(crlib_transform(h, in, 4, nullptr, nullptr), CRLIB_INVALID_ARGUMENT);
}

// ---- Stream and compression plumbing, with algorithms registered here ----

int32_t g_streamDestroyed = 0;
int32_t xorStreamSetKey(AlgorithmContext* c, const uint8_t* key, int32_t length) {
    c->state = reinterpret_cast<void*>(static_cast<uintptr_t>(length > 0 ? key[0] : 0));
    return length > 0 ? 1 : 0;
}
int32_t xorStreamTransform(AlgorithmContext* c, const uint8_t* in, uint8_t* out) {
    auto k = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(c->state));
    for (int32_t i = 0; i < c->blockLength; ++i) out[i] = in[i] ^ k;
    return 1;
}
int32_t streamCreate(AlgorithmContext*) { return 1; }
int32_t streamDestroy(AlgorithmContext*) {
    ++g_streamDestroyed;
    return 1;
}

// "Compression" that doubles every byte; decompress takes every second one;
// an input starting with 0xEE fails with the compression code.
int32_t dupCompress(AlgorithmContext*, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLen) {
    if (n > 0 && in[0] == 0xEE) return CRLIB_COMPRESSION_FAILED;
    *out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(2 * n + 1)));
    for (int32_t i = 0; i < n; ++i) (*out)[2 * i] = (*out)[2 * i + 1] = in[i];
    *outLen = 2 * n;
    return 1;
}
int32_t dupDecompress(AlgorithmContext*, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLen) {
    *out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n / 2 + 1)));
    for (int32_t i = 0; i < n / 2; ++i) (*out)[i] = in[2 * i];
    *outLen = n / 2;
    return 1;
}
int32_t g_freed = 0;
int32_t dupFree(uint8_t* b) {
    ++g_freed;
    std::free(b);
    return 1;
}
int32_t noState(AlgorithmContext*) { return 1; }
int32_t failState(AlgorithmContext*) { return 0; }

TEST_F(Registry, StreamAndCompressionPlumbing) {
    static AlgorithmDescriptor stream{}, comp{}, broken{};
    stream.category = StreamCipher;
    std::strcpy(stream.name, "xorstream");
    stream.setKey.setKey = xorStreamSetKey;
    stream.encrypt.transform = xorStreamTransform;
    stream.decrypt.createState = streamCreate;
    stream.create = streamDestroy;  // a stream's destroy sits in the create slot
    comp.category = Compression;
    std::strcpy(comp.name, "dup");
    comp.setKey.compress = dupCompress;
    comp.encrypt.decompress = dupDecompress;
    comp.decrypt.freeBuffer = dupFree;
    comp.create = noState;
    comp.destroy = noState;
    broken.category = Compression;
    std::strcpy(broken.name, "broken");
    broken.create = failState;
    ASSERT_EQ(crlib_register_algorithm(&stream), CRLIB_OK);
    ASSERT_EQ(crlib_register_algorithm(&comp), CRLIB_OK);
    ASSERT_EQ(crlib_register_algorithm(&broken), CRLIB_OK);
    EXPECT_EQ(crlib_register_algorithm(nullptr), CRLIB_NOT_PERFORMED);

    std::string text;
    crlib_list_algorithms(LIST_REGISTERED, Compression, text);
    EXPECT_EQ(text, "broken,dup");
    CryptoHandle* bad = nullptr;
    EXPECT_EQ(crlib_create_handle(&bad, "broken"), CRLIB_NO_HANDLE);

    CryptoHandle* s = open("xorstream");
    int32_t v = 0;
    EXPECT_EQ(crlib_control(s, CTRL_GET, CTRL_STREAM_FEEDBACK, &v, nullptr), CRLIB_OK);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(setKey(s, {}), CRLIB_SET_FAILED);
    ASSERT_EQ(setKey(s, {0x5A}), CRLIB_OK);
    EXPECT_EQ(getInt(s, CTRL_KEY_LENGTH, v), CRLIB_NOT_APPLICABLE);
    Output o = run(s, {1, 2, 3});
    EXPECT_EQ(o.data, (Bytes{0x5B, 0x58, 0x59}));
    int before = g_streamDestroyed;
    EXPECT_EQ(crlib_remove_handle(s), CRLIB_OK);
    EXPECT_EQ(g_streamDestroyed, before + 1);

    CryptoHandle* c = open("dup");
    EXPECT_EQ(getInt(c, CTRL_OPERATION, v), CRLIB_OK);
    EXPECT_EQ(v, OP_COMPRESS);
    int freedBefore = g_freed;
    Output packed = run(c, {1, 2, 3});
    EXPECT_EQ(packed.result, CRLIB_OK);
    EXPECT_EQ(packed.data, (Bytes{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(g_freed, freedBefore + 1);  // the module's buffer went back to it
    EXPECT_EQ(run(c, {0xEE, 1}).result, CRLIB_COMPRESSION_FAILED);
    ASSERT_EQ(setInt(c, CTRL_OPERATION, OP_DECOMPRESS), CRLIB_OK);
    EXPECT_EQ(run(c, packed.data).data, (Bytes{1, 2, 3}));
    EXPECT_EQ(setInt(c, CTRL_OPERATION, OP_ENCRYPT), CRLIB_SET_FAILED);
}

}  // namespace
}  // namespace corvan::crypto::test
