#include "crypto/crypto_encrypt.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "crypto/tests/bytes_util.h"
#include "crypto/vesk2.h"

namespace corvan::crypto {
namespace {

using testutil::Bytes;
using testutil::toHex;

const Bytes kMagic = {'O', 'r', 'b', '4', 'A', 'r', 'c', 0};
const Bytes kOtherMagic = {'O', 'r', 'b', '4', 'A', 'r', 'x', 0};
constexpr const char* kPassword = "envelope password";

std::span<const std::uint8_t, 8> magicOf(const Bytes& m) {
    return std::span<const std::uint8_t, 8>(m.data(), 8);
}

// ---- Independent pieces: the key from OpenSSL's MD5, a bitwise CRC, and
// the Vesk2 CBC stream driven directly.

Bytes keyFor(const std::string& password) {
    Bytes k = testutil::opensslDigest(EVP_md5(), testutil::fromText(password));
    k.insert(k.end(), k.begin(), k.end());
    return k;
}

std::uint32_t bitwiseCrc(const Bytes& data) {
    std::uint32_t reg = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        reg ^= b;
        for (int k = 0; k < 8; ++k) reg = (reg >> 1) ^ ((reg & 1u) ? 0xEDB88320u : 0u);
    }
    return reg;  // no final inversion
}

Bytes cbc(const Bytes& key, const Bytes& in, bool encrypt) {
    CVeskAlg v;
    v.setKey(key.data(), nullptr);
    Bytes out(in.size());
    const int len = static_cast<int>(in.size());
    EXPECT_EQ(encrypt ? v.encrypt(in.data(), out.data(), len, 1) : v.decrypt(in.data(), out.data(), len, 1),
              0);
    return out;
}

// Builds a record by hand from a plain header block and a plain body.
Bytes craftRecord(const std::string& password, const Bytes& magic, const Bytes& header, const Bytes& body) {
    const Bytes key = keyFor(password);
    Bytes plain = header;
    plain.insert(plain.end(), body.begin(), body.end());
    const Bytes enc = cbc(key, plain, true);
    Bytes record(16, 0);
    std::memcpy(record.data(), magic.data(), 8);
    const Bytes check = testutil::opensslDigest(EVP_md5(), key);
    record[10] = check[0];
    record[11] = check[1];
    record.insert(record.end(), enc.begin(), enc.end());
    return record;
}

Bytes headerBlock(std::uint32_t crc, std::uint8_t pad) {
    Bytes h(16, 0x77);  // filler is never checked
    for (int i = 0; i < 4; ++i) h[i] = std::uint8_t(crc >> (8 * i));
    h[4] = pad;
    return h;
}

// ---- Layout and round trip.

TEST(CryptoEncrypt, RecordLayoutForBodyLengths) {
    for (int n : {0, 1, 15, 16, 17, 31, 1000}) {
        SCOPED_TRACE(n);
        const Bytes data = testutil::patternBytes(static_cast<std::size_t>(n), 40u + n);
        const Bytes original = data;
        const int pad = (16 - n % 16) % 16;
        const int total = 32 + n + pad;
        ASSERT_EQ(CryptoEncrypt::recordLength(n), total);

        // Exact-size buffers: the sanitizer build catches any access beyond.
        Bytes out(static_cast<std::size_t>(total));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(0xC0 + i);
        const Bytes before = out;
        int outLen = -1;
        CryptoEncrypt ce(kPassword);
        ASSERT_EQ(ce.encryptWithMagic(data.data(), n, out.data(), &outLen, kMagic.data()), 1);
        EXPECT_EQ(outLen, total);
        EXPECT_EQ(data, original) << "the caller's input was written";

        EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), kMagic);
        for (int i : {8, 9, 12, 13, 14, 15}) EXPECT_EQ(out[i], before[i]) << "byte " << i;
        const Bytes key = keyFor(kPassword);
        const Bytes check = testutil::opensslDigest(EVP_md5(), key);
        EXPECT_EQ(out[10], check[0]);
        EXPECT_EQ(out[11], check[1]);

        const Bytes plain = cbc(key, Bytes(out.begin() + 16, out.end()), false);
        const std::uint32_t crc = std::uint32_t(plain[0]) | (std::uint32_t(plain[1]) << 8) |
                                  (std::uint32_t(plain[2]) << 16) | (std::uint32_t(plain[3]) << 24);
        EXPECT_EQ(crc, bitwiseCrc(data));
        if (n == 0) {
            EXPECT_EQ(crc, 0xFFFFFFFFu);
        }
        EXPECT_EQ(plain[4], pad);
        Bytes body = data;
        body.resize(static_cast<std::size_t>(n + pad), 0);
        EXPECT_EQ(Bytes(plain.begin() + 16, plain.end()), body);

        // Pointer form of opening: header block then the data.
        Bytes opened(static_cast<std::size_t>(total - 16));
        int openedLen = -1;
        ASSERT_EQ(ce.decryptWithMagic(out.data(), total, opened.data(), &openedLen, kMagic.data()), 1);
        EXPECT_EQ(openedLen, n);
        EXPECT_EQ(Bytes(opened.begin() + 16, opened.begin() + 16 + n), data);

        // Bounds-aware forms: same record bytes, same data back.
        Bytes record = before;
        record.resize(8);  // what the vector form keeps of bytes 8..15 comes from here
        CryptoEncrypt other(kPassword);
        other.encryptWithMagic(data, record, magicOf(kMagic));
        ASSERT_EQ(record.size(), out.size());
        EXPECT_EQ(Bytes(record.begin() + 16, record.end()), Bytes(out.begin() + 16, out.end()));
        EXPECT_EQ(record[12], 0);
        EXPECT_EQ(other.decryptWithMagic(record, magicOf(kMagic)), data);
    }
}

TEST(CryptoEncrypt, BytesOutsideTheContainerDoNotMatterWhenOpening) {
    CryptoEncrypt ce(kPassword);
    const Bytes data = testutil::patternBytes(50, 1);
    Bytes record;
    ce.encryptWithMagic(data, record, magicOf(kMagic));
    for (int i : {8, 9, 12, 13, 14, 15}) record[i] ^= 0xFF;
    EXPECT_EQ(ce.decryptWithMagic(record, magicOf(kMagic)), data);
}

TEST(CryptoEncrypt, OnlyTheFirst200PasswordCharactersCount) {
    const std::string p200(200, 'p');
    const Bytes data = testutil::patternBytes(20, 2);
    Bytes record;
    CryptoEncrypt(p200 + "tail beyond the field").encryptWithMagic(data, record, magicOf(kMagic));
    EXPECT_EQ(CryptoEncrypt(p200.c_str()).decryptWithMagic(record, magicOf(kMagic)), data);
    // A 200-character password has no terminator in the field, and a
    // character less is a different password.
    EXPECT_THROW(CryptoEncrypt(std::string(199, 'p')).decryptWithMagic(record, magicOf(kMagic)), const char*);
    // Counted and zero-terminated forms agree.
    Bytes again;
    CryptoEncrypt(std::string_view(kPassword)).encryptWithMagic(data, again, magicOf(kMagic));
    EXPECT_EQ(CryptoEncrypt(kPassword).decryptWithMagic(again, magicOf(kMagic)), data);
}

// The null password is the empty one, in both directions (and copies
// nothing from a null pointer on the way: the UBSan build checks that).
TEST(CryptoEncrypt, NullPasswordIsTheEmptyPassword) {
    const Bytes data = testutil::patternBytes(37, 9);
    Bytes record;
    CryptoEncrypt(static_cast<const char*>(nullptr)).encryptWithMagic(data, record, magicOf(kMagic));
    EXPECT_EQ(CryptoEncrypt("").decryptWithMagic(record, magicOf(kMagic)), data);
    EXPECT_EQ(CryptoEncrypt(std::string_view()).decryptWithMagic(record, magicOf(kMagic)), data);
    EXPECT_THROW(CryptoEncrypt("x").decryptWithMagic(record, magicOf(kMagic)), const char*);
}

// ---- Refused records, one per text, in the order the checks run.

struct OpenFailure {
    const char* name;
    Bytes record;
    std::string password;
    Bytes magic;
    std::string text;
    bool outLenSet;  // only the integrity check runs after *outLen is set
};

std::string openError(const OpenFailure& f, int* outLen) {
    CryptoEncrypt ce(f.password.c_str());
    // Exact sizes for the pointer form: the record as given, out = len - 16.
    Bytes in = f.record;
    Bytes out(in.size() >= 32 ? in.size() - 16 : 0);
    try {
        ce.decryptWithMagic(in.empty() ? nullptr : in.data(), static_cast<int>(in.size()), out.data(), outLen,
                            f.magic.data());
    } catch (const char* text) {
        return text;
    }
    return "(opened)";
}

TEST(CryptoEncrypt, RefusedRecordsGiveTheirTextsInCheckOrder) {
    const std::string pw = kPassword;
    const Bytes data = testutil::patternBytes(40, 3);
    Bytes good;
    CryptoEncrypt(kPassword).encryptWithMagic(data, good, magicOf(kMagic));  // 80 bytes
    ASSERT_EQ(good.size(), 80u);

    auto withByte = [](Bytes r, std::size_t i, std::uint8_t x) {
        r[i] ^= x;
        return r;
    };
    auto truncated = [](const Bytes& r, std::size_t n) {
        return Bytes(r.begin(), r.begin() + static_cast<long>(n));
    };
    auto extended = [](Bytes r, std::size_t n) {
        r.resize(r.size() + n, 0);
        return r;
    };
    // A wrong password whose key check differs (checked below).
    const std::string wrong = "another password";

    const OpenFailure cases[] = {
        {"16 bytes", truncated(good, 16), pw, kMagic, "File length [16] is incorrect.", false},
        {"40 bytes", truncated(good, 40), pw, kMagic, "File length [40] is incorrect.", false},
        {"empty", {}, pw, kMagic, "File length [0] is incorrect.", false},
        {"oversized by 5", extended(good, 5), pw, kMagic, "File length [85] is incorrect.", false},
        {"wrong length and magic", truncated(withByte(good, 0, 1), 47), pw, kMagic,
         "File length [47] is incorrect.", false},
        {"other magic", good, pw, kOtherMagic, "Database information was corrupted.", false},
        {"magic byte changed", withByte(good, 7, 0x01), pw, kMagic, "Database information was corrupted.",
         false},
        {"wrong password", good, wrong, kMagic, "The password is incorrect.", false},
        {"key check changed", withByte(good, 11, 0x80), pw, kMagic, "The password is incorrect.", false},
        {"pad count 16", craftRecord(pw, kMagic, headerBlock(0, 16), Bytes(16, 0)), pw, kMagic,
         "Invalid Padding Length.", false},
        {"pad count 255", craftRecord(pw, kMagic, headerBlock(0, 255), Bytes(32, 0)), pw, kMagic,
         "Invalid Padding Length.", false},
        {"pad larger than empty body", craftRecord(pw, kMagic, headerBlock(0xFFFFFFFF, 1), {}), pw, kMagic,
         "Invalid Padding Length.", false},
        {"crc mismatch", craftRecord(pw, kMagic, headerBlock(bitwiseCrc(data) ^ 1, 8), extended(data, 8)), pw,
         kMagic, "Integrity Error", true},
        {"last body byte changed", withByte(good, 79, 0x10), pw, kMagic, "Integrity Error", true},
        {"first body byte changed", withByte(good, 32, 0x01), pw, kMagic, "Integrity Error", true},
        {"truncated by a block", truncated(good, 64), pw, kMagic, "Integrity Error", true},
        {"oversized by a block", extended(good, 16), pw, kMagic, "Integrity Error", true},
    };

    {
        Bytes tmp;
        CryptoEncrypt(wrong.c_str()).encryptWithMagic(data, tmp, magicOf(kMagic));
        ASSERT_FALSE(tmp[10] == good[10] && tmp[11] == good[11]) << "pick another wrong password";
    }

    for (const OpenFailure& c : cases) {
        int outLen = -7;
        EXPECT_EQ(openError(c, &outLen), c.text) << c.name;
        EXPECT_EQ(outLen != -7, c.outLenSet) << c.name;
        // The bounds-aware form refuses with the same text.
        try {
            CryptoEncrypt(c.password.c_str()).decryptWithMagic(c.record, magicOf(c.magic));
            ADD_FAILURE() << c.name << ": opened";
        } catch (const char* text) {
            EXPECT_EQ(std::string(text), c.text) << c.name;
        }
    }
}

// Padding with non-zero pad bytes and filler is not checked: a hand-made
// record with the right CRC opens.
TEST(CryptoEncrypt, OpensAHandMadeRecord) {
    const Bytes data = testutil::fromText("policy records");  // 14 bytes, pad 2
    Bytes body = data;
    body.push_back(0xAA);
    body.push_back(0xBB);
    const Bytes record = craftRecord(kPassword, kMagic, headerBlock(bitwiseCrc(data), 2), body);
    EXPECT_EQ(CryptoEncrypt(kPassword).decryptWithMagic(record, magicOf(kMagic)), data);
}

TEST(CryptoEncrypt, NegativeLengthSealsNothing) {
    Bytes out(32, 0x11);
    int outLen = -7;
    const Bytes data(1, 0);
    EXPECT_EQ(CryptoEncrypt(kPassword).encryptWithMagic(data.data(), -1, out.data(), &outLen, kMagic.data()),
              0);
    EXPECT_EQ(out, Bytes(32, 0x11));
    EXPECT_EQ(outLen, -7);
    EXPECT_EQ(CryptoEncrypt::recordLength(-1), 0);
    EXPECT_EQ(CryptoEncrypt::recordLength(INT_MAX - 40), 0);
}

}  // namespace
}  // namespace corvan::crypto
