// CryptoEncrypt: seals a byte string under a password into a self-checking
// encrypted record and opens such records again. Every policy file is one.
//
// Record for n plain bytes (pad = (16 - n % 16) % 16, length 32 + n + pad):
//   0..7    magic, chosen by the caller
//   8..9    not written: the output buffer's own bytes stay
//   10..11  key check: bytes 0 and 1 of MD5 over the 32-byte key
//   12..15  not written
//   16..31  header block, encrypted: CRC-32 of the plain bytes (little-endian,
//           crypto/crc32.h), the pad count, 11 zero filler bytes
//   32..    body, encrypted: the plain bytes and pad zero bytes
// Encryption: Vesk2 (CVeskAlg) in CBC mode from a zero chain; header and
// body form one chain. The key is MD5 of the password twice over.
//
// Kept for compatibility with the stored files: the key is a bare MD5 of the
// password (no salt, no stretching), two bytes of key check lie in the clear
// and integrity rests on a CRC inside the encryption rather than a MAC. These
// are the stored format; they are not to be "improved" here.
//
// Opening failures are thrown as constant texts (const char*), in the order
// the checks run: "File length [%d] is incorrect.", "Database information
// was corrupted.", "The password is incorrect.", "Invalid Padding Length.",
// "Integrity Error".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvan::crypto {

inline constexpr int kCryptoEncryptMagicSize = 8;
inline constexpr int kCryptoEncryptHeaderSize = 32;
inline constexpr std::size_t kCryptoEncryptPasswordSize = 200;

inline constexpr const char* kCryptoEncryptCorrupted = "Database information was corrupted.";
inline constexpr const char* kCryptoEncryptBadPassword = "The password is incorrect.";
inline constexpr const char* kCryptoEncryptBadPadding = "Invalid Padding Length.";
inline constexpr const char* kCryptoEncryptIntegrity = "Integrity Error";

class CryptoEncrypt {
public:
    // Zero-terminated password; only its first 200 characters count. A null
    // password is the empty one.
    explicit CryptoEncrypt(const char* password);
    // The same from a counted text (which may hold any bytes).
    explicit CryptoEncrypt(std::string_view password);
    ~CryptoEncrypt();  // wipes key and password
    CryptoEncrypt(const CryptoEncrypt&) = delete;
    CryptoEncrypt& operator=(const CryptoEncrypt&) = delete;

    // Record length for n plain bytes: 32 + n + pad (0 when n is negative or
    // the length would not fit an int).
    static int recordLength(int n);

    // Seals data[0..n) into out, which must hold recordLength(n) bytes; the
    // input is only read. Sets *outLen to the record length and returns 1;
    // returns 0 and writes nothing else when recordLength(n) is 0.
    int encryptWithMagic(const std::uint8_t* data, int n, std::uint8_t* out, int* outLen,
                         const std::uint8_t* magic);

    // Opens in[0..len) into out, which must hold len - 16 bytes: the
    // decrypted header block in its first 16 bytes and the plain data from
    // offset 16. *outLen receives the plain length. Returns 1, or throws one
    // of the texts above; a record whose length is not a multiple of 16 or
    // below 32 is refused before anything is read. After a failure of the
    // padding or integrity check out holds the decrypted bytes.
    int decryptWithMagic(const std::uint8_t* in, int len, std::uint8_t* out, int* outLen,
                         const std::uint8_t* magic);

    // Bounds-aware forms. Sealing resizes record to the record length; bytes
    // 8, 9 and 12..15 it already held stay, new bytes are zero (data too
    // long for a record throws std::length_error). Opening returns the plain
    // data and throws as above; a record of more than INT_MAX bytes is
    // refused with the length text showing INT_MAX.
    void encryptWithMagic(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& record,
                          std::span<const std::uint8_t, kCryptoEncryptMagicSize> magic);
    std::vector<std::uint8_t> decryptWithMagic(std::span<const std::uint8_t> record,
                                               std::span<const std::uint8_t, kCryptoEncryptMagicSize> magic);

private:
    void deriveKey();
    void keyCheck(std::uint8_t check[2]) const;

    std::uint8_t key_[32];
    char password_[kCryptoEncryptPasswordSize];  // no terminator: the length is kept below
    std::size_t passwordLength_;
};

}  // namespace corvan::crypto
