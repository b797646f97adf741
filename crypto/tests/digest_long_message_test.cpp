// Messages of 512 MiB and more: their bit count no longer fits 32 bits and
// their byte count may carry into the high word. Such messages are too long
// to feed in a test, so both our state records and OpenSSL's low-level
// contexts are put into the state of having digested that many bytes (the
// standard initial chaining values, an empty block buffer) and then given the
// same tail; the final digests must agree.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "crypto/digests.h"
#include "crypto/tests/module_test_util.h"

namespace corvan::crypto {
namespace {

using testing::Bytes;
using testing::toHex;

// Byte counts already digested: each a multiple of 64.
constexpr uint64_t kCounts[] = {
    uint64_t{1} << 29,           // 512 MiB: the bit count just reaches 2^32
    0xFFFFFFC0u,                 // the byte count's low word about to carry
    (uint64_t{5} << 32) | 0x40,  // a high word already in use
};

TEST(DigestLongMessage, LengthFieldAndCarryMatchOpenSsl) {
    const Bytes tail(100, 0x5a);
    for (uint64_t count : kCounts) {
        SCOPED_TRACE(count);
        const uint64_t bits = count * 8;
        Bytes ours(32), theirs(32);

        Md5State md5;
        md5_init(md5);
        md5.count[0] = static_cast<uint32_t>(count);
        md5.count[1] = static_cast<uint32_t>(count >> 32);
        md5_update(md5, tail.data(), tail.size());
        md5_final(md5, ours.data());
        MD5_CTX md5Ref;
        MD5_Init(&md5Ref);
        md5Ref.Nl = static_cast<MD5_LONG>(bits);
        md5Ref.Nh = static_cast<MD5_LONG>(bits >> 32);
        MD5_Update(&md5Ref, tail.data(), tail.size());
        MD5_Final(theirs.data(), &md5Ref);
        EXPECT_EQ(toHex(Bytes(ours.begin(), ours.begin() + 16)),
                  toHex(Bytes(theirs.begin(), theirs.begin() + 16)));

        Sha1State sha1;
        sha1_init(sha1);
        sha1.count[0] = static_cast<uint32_t>(count);
        sha1.count[1] = static_cast<uint32_t>(count >> 32);
        sha1_update(sha1, tail.data(), tail.size());
        sha1_final(sha1, ours.data());
        SHA_CTX sha1Ref;
        SHA1_Init(&sha1Ref);
        sha1Ref.Nl = static_cast<SHA_LONG>(bits);
        sha1Ref.Nh = static_cast<SHA_LONG>(bits >> 32);
        SHA1_Update(&sha1Ref, tail.data(), tail.size());
        SHA1_Final(theirs.data(), &sha1Ref);
        EXPECT_EQ(toHex(Bytes(ours.begin(), ours.begin() + 20)),
                  toHex(Bytes(theirs.begin(), theirs.begin() + 20)));

        Sha256State sha256;
        sha256_init(sha256);
        sha256.countLow = static_cast<uint32_t>(count);
        sha256.countHigh = static_cast<uint32_t>(count >> 32);
        sha256_update(sha256, tail.data(), tail.size());
        sha256_final(sha256, ours.data());
        SHA256_CTX sha256Ref;
        SHA256_Init(&sha256Ref);
        sha256Ref.Nl = static_cast<SHA_LONG>(bits);
        sha256Ref.Nh = static_cast<SHA_LONG>(bits >> 32);
        SHA256_Update(&sha256Ref, tail.data(), tail.size());
        SHA256_Final(theirs.data(), &sha256Ref);
        EXPECT_EQ(toHex(ours), toHex(theirs));
    }
}

}  // namespace
}  // namespace corvan::crypto
