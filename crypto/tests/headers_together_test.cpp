// One translation unit that includes every header of the library, so two
// headers that declare the same name differently fail the build here. The
// two SHA-1 functions and the two MD5 front ends keep names of their own.
#include <gtest/gtest.h>

#include <type_traits>

#include "crypto/aes_core.h"
#include "crypto/crc32.h"
#include "crypto/crlib.h"
#include "crypto/crypto_encrypt.h"
#include "crypto/des_core.h"
#include "crypto/digests.h"
#include "crypto/entropy_pool.h"
#include "crypto/grandom.h"
#include "crypto/hmac_pbkdf2.h"
#include "crypto/md5_checksum.h"
#include "crypto/modules.h"
#include "crypto/rijndael.h"
#include "crypto/sha1_le.h"
#include "crypto/tovi_triple_cipher.h"
#include "crypto/triple_aes.h"
#include "crypto/vesk.h"
#include "crypto/vesk2.h"
#include "crypto/vesk2_core.h"
#include "crypto/vesk2fast.h"

namespace corvan::crypto {
namespace {

TEST(Headers, BothShaOneAndBothMd5FrontEndsCoexist) {
    static_assert(!std::is_same_v<Sha1State, Sha1LeState>);
    Sha1State standard;
    Sha1LeState littleEndianWords;
    uint8_t a[kSha1DigestSize];
    uint8_t b[kSha1LeDigestSize];
    sha1_init(standard);
    sha1_update(standard, reinterpret_cast<const uint8_t*>("dcba"), 4);
    sha1_final(standard, a);
    sha1_start(&littleEndianWords);
    sha1_add(reinterpret_cast<const uint8_t*>("abcd"), 4, &littleEndianWords);
    sha1_finish(b, &littleEndianWords);
    // The little-endian-word hash of "abcd" is standard SHA-1 of "dcba".
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));

    Md5State md5;
    uint8_t c[kMd5DigestSize];
    uint8_t d[kMd5ChecksumSize];
    md5_init(md5);
    md5_update(md5, reinterpret_cast<const uint8_t*>("abc"), 3);
    md5_final(md5, c);
    md5_digest(reinterpret_cast<const uint8_t*>("abc"), 3, d);
    EXPECT_EQ(0, std::memcmp(c, d, sizeof c));
}

}  // namespace
}  // namespace corvan::crypto
