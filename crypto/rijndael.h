// The Rijndael block cipher with 16-, 24- or 32-byte keys and blocks. With
// 16-byte blocks it is AES (FIPS-197); the triple cipher uses it that way.
// This code stands on its own, apart from the registered "aes" algorithm.
#pragma once

#include <cstdint>

namespace corvan::crypto {

class CRijndael {
public:
    CRijndael();
    virtual ~CRijndael();  // wipes the round keys
    CRijndael(const CRijndael&) = delete;
    CRijndael& operator=(const CRijndael&) = delete;

    // Builds the round keys. A null key, or a key length or block size other
    // than 16, 24 or 32, is ignored and leaves the object as it was.
    void setKey(const std::uint8_t* key, int keyLength, int blockSize);

    // One block of blockSize bytes; in and out may be the same buffer.
    // Before a successful setKey both do nothing and leave out untouched.
    void encryptBlock(const std::uint8_t* in, std::uint8_t* out);
    void decryptBlock(const std::uint8_t* in, std::uint8_t* out);

    bool keyed() const { return keyed_; }
    int blockSize() const { return blockSize_; }

private:
    static constexpr int kMaxRounds = 14;
    static constexpr int kMaxColumns = 8;

    template <int Nb>
    void encryptWith(const std::uint8_t* in, std::uint8_t* out) const;
    template <int Nb>
    void decryptWith(const std::uint8_t* in, std::uint8_t* out) const;

    bool keyed_ = false;
    std::uint32_t encKeys_[kMaxRounds + 1][kMaxColumns];  // forward round keys
    std::uint32_t decKeys_[kMaxRounds + 1][kMaxColumns];  // equivalent inverse cipher round keys
    int keyLength_ = 0;
    int blockSize_ = 0;
    int rounds_ = 0;
};

}  // namespace corvan::crypto
