// The "md5", "sha1" and "sha256" modules: published digests, every message
// length across the padding boundaries and every split against OpenSSL, and
// the update and final contract.
#include <gtest/gtest.h>

#include <string>

#include "crypto/digests.h"
#include "crypto/tests/module_test_util.h"

namespace corvan::crypto {
namespace {

using testing::ascii;
using testing::Bytes;
using testing::DigestModule;
using testing::fromHex;
using testing::kMd5;
using testing::kSha1;
using testing::kSha256;
using testing::ModuleDigest;
using testing::opensslDigest;
using testing::TestRandom;
using testing::toHex;

const DigestModule* const kModules[] = {&kMd5, &kSha1, &kSha256};

Bytes digestOf(const DigestModule& module, const Bytes& message) {
    ModuleDigest digest(module);
    if (!message.empty()) {
        EXPECT_EQ(digest.update(message), CRLIB_OK);
    }
    return digest.final();
}

struct KnownDigest {
    const DigestModule* module;
    std::string message;
    const char* digest;
};

TEST(DigestModule, PublishedDigests) {
    const std::string alphabet = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string million(1000000, 'a');
    const KnownDigest cases[] = {
        {&kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {&kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {&kMd5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {&kMd5, million, "7707d6ae4e027c70eea2a935c2296f21"},
        {&kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {&kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {&kSha1, "abcd", "81fe8bfe87576c3ecb22426f8e57847382917acf"},
        {&kSha1, alphabet, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {&kSha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {&kSha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {&kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {&kSha256, alphabet, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {&kSha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module->name) + " of " + std::to_string(c.message.size()) + " bytes");
        EXPECT_EQ(toHex(digestOf(*c.module, ascii(c.message))), c.digest);
    }
}

// Every length from 0 to 200 bytes: one and two padding blocks (55, 56, 63,
// 64, 119, 120 ...) and partial blocks before and after full ones.
TEST(DigestModule, EveryLengthUpTo200MatchesOpenSsl) {
    TestRandom random(21);
    const Bytes data = random.bytes(200);
    for (const auto* module : kModules) {
        for (size_t length = 0; length <= data.size(); ++length) {
            const Bytes message(data.begin(), data.begin() + static_cast<long>(length));
            ASSERT_EQ(toHex(digestOf(*module, message)), toHex(opensslDigest(*module, message)))
                << module->name << " of " << length << " bytes";
        }
    }
}

TEST(DigestModule, AnySplitGivesTheSameDigest) {
    TestRandom random(22);
    const Bytes message = random.bytes(1000);
    const size_t pieceSizes[] = {1, 7, 63, 64, 65, 128, 999};
    for (const auto* module : kModules) {
        const Bytes expected = opensslDigest(*module, message);
        for (size_t piece : pieceSizes) {
            SCOPED_TRACE(std::string(module->name) + " in pieces of " + std::to_string(piece));
            ModuleDigest digest(*module);
            for (size_t off = 0; off < message.size(); off += piece) {
                EXPECT_EQ(digest.update(message.data() + off, std::min(piece, message.size() - off)),
                          CRLIB_OK);
            }
            EXPECT_EQ(toHex(digest.final()), toHex(expected));
        }
    }
}

TEST(DigestModule, EmptyUpdateResult) {
    // md5 refuses an empty update with 32, the others accept it; neither
    // changes the digest of what came before.
    const std::pair<const DigestModule*, int32_t> cases[] = {
        {&kMd5, CRLIB_CALLBACK_FAILED}, {&kSha1, CRLIB_OK}, {&kSha256, CRLIB_OK}};
    const Bytes message = ascii("abc");
    const uint8_t someByte = 0x61;
    for (const auto& [module, result] : cases) {
        SCOPED_TRACE(module->name);
        ModuleDigest digest(*module);
        EXPECT_EQ(digest.update(message), CRLIB_OK);
        EXPECT_EQ(digest.update(nullptr, 0), result);
        EXPECT_EQ(module->update(nullptr, &someByte, 0), result == CRLIB_OK ? CRLIB_NOT_PERFORMED : result);
        EXPECT_EQ(digest.final(), opensslDigest(*module, message));
    }
}

TEST(DigestModule, FinalLeavesTheStateSpentUntilInit) {
    const Bytes first = ascii("abc");
    const Bytes second = ascii("def");
    for (const auto* module : kModules) {
        SCOPED_TRACE(module->name);
        ModuleDigest digest(*module);
        EXPECT_EQ(digest.update(first), CRLIB_OK);
        EXPECT_EQ(digest.final(), opensslDigest(*module, first));

        // Without init the next message continues from the spent state.
        EXPECT_EQ(digest.update(second), CRLIB_OK);
        const Bytes continued = digest.final();
        EXPECT_NE(continued, opensslDigest(*module, second));
        Bytes both = first;
        both.insert(both.end(), second.begin(), second.end());
        EXPECT_NE(continued, opensslDigest(*module, both));

        // init starts afresh.
        EXPECT_EQ(digest.init(), CRLIB_OK);
        EXPECT_EQ(digest.update(second), CRLIB_OK);
        EXPECT_EQ(digest.final(), opensslDigest(*module, second));
    }
}

TEST(DigestModule, InitRestartsInTheMiddleOfAMessage) {
    TestRandom random(23);
    const Bytes discarded = random.bytes(100);
    const Bytes message = random.bytes(70);
    for (const auto* module : kModules) {
        SCOPED_TRACE(module->name);
        ModuleDigest digest(*module);
        EXPECT_EQ(digest.update(discarded), CRLIB_OK);
        EXPECT_EQ(digest.init(), CRLIB_OK);
        EXPECT_EQ(digest.update(message), CRLIB_OK);
        EXPECT_EQ(digest.final(), opensslDigest(*module, message));
    }
}

TEST(DigestModule, CallbacksWithoutStateDoNothing) {
    // A context whose state was never created (or was destroyed) is refused
    // rather than dereferenced; destroy of it is harmless.
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t out[32] = {};
    for (const auto* module : kModules) {
        SCOPED_TRACE(module->name);
        AlgorithmContext ctx{};
        EXPECT_NE(module->init(&ctx), CRLIB_OK);
        EXPECT_NE(module->update(&ctx, data, 4), CRLIB_OK);
        EXPECT_NE(module->final(&ctx, out), CRLIB_OK);
        EXPECT_EQ(module->destroy(&ctx), CRLIB_OK);
        EXPECT_EQ(ctx.ivBuffer, nullptr);
    }
}

// The core functions over the state records, as other code of the library
// uses them.
TEST(DigestCore, StateRecordsGiveTheStandardDigests) {
    const Bytes message = ascii("abc");
    Md5State md5;
    md5_init(md5);
    md5_update(md5, message.data(), message.size());
    Bytes out(16);
    md5_final(md5, out.data());
    EXPECT_EQ(toHex(out), "900150983cd24fb0d6963f7d28e17f72");

    Sha1State sha1;
    sha1_init(sha1);
    sha1_update(sha1, message.data(), message.size());
    out.resize(20);
    sha1_final(sha1, out.data());
    EXPECT_EQ(toHex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");

    Sha256State sha256;
    sha256_init(sha256);
    sha256_update(sha256, message.data(), 1);
    sha256_update(sha256, message.data() + 1, 2);
    EXPECT_EQ(sha256.buffered, 3u);
    EXPECT_EQ(sha256.countLow, 3u);
    out.resize(32);
    sha256_final(sha256, out.data());
    EXPECT_EQ(toHex(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvan::crypto
