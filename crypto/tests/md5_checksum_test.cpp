#include "crypto/md5_checksum.h"

#include <gtest/gtest.h>

#include "crypto/tests/bytes_util.h"

namespace corvan::crypto {
namespace {

using testutil::Bytes;

std::string md5Hex(const Bytes& data) {
    std::uint8_t out[16];
    md5_digest(data.data(), static_cast<std::int32_t>(data.size()), out);
    return testutil::toHex(out, 16);
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Digest, Rfc1321Suite) {
    const struct {
        const char* message;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5Hex(testutil::fromText(c.message)), c.digest) << c.message;
}

// Every length up to three blocks, which crosses the padding boundaries at
// 55/56 and 63/64 bytes, against OpenSSL.
TEST(Md5Digest, MatchesOpenSslAcrossPaddingBoundaries) {
    for (std::size_t n = 0; n <= 192; ++n) {
        const Bytes data = testutil::patternBytes(n, static_cast<std::uint32_t>(n));
        EXPECT_EQ(md5Hex(data), testutil::toHex(testutil::opensslDigest(EVP_md5(), data))) << n;
    }
}

TEST(Md5Checksum, SplitUpdatesEqualOneCall) {
    const Bytes data = testutil::patternBytes(300, 11);
    std::uint8_t whole[16];
    md5_digest(data.data(), 300, whole);
    const std::vector<std::vector<std::uint32_t>> splits = {
        {1, 299}, {55, 1, 244}, {63, 1, 64, 172}, {0, 64, 0, 236}, {7, 7, 7, 7, 272}};
    for (const auto& parts : splits) {
        CMD5Checksum md5;
        std::uint32_t off = 0;
        for (std::uint32_t p : parts) {
            md5.update(data.data() + off, p);
            off += p;
        }
        ASSERT_EQ(off, 300u);
        std::uint8_t out[16];
        md5.finish(out);
        EXPECT_EQ(testutil::toHex(out, 16), testutil::toHex(whole, 16));
    }
}

}  // namespace
}  // namespace corvan::crypto
