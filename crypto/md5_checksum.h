// MD5 (RFC 1321) as a small hash object and a one-call digest. The record
// container derives its password key and key check with md5_digest. This
// code stands on its own, apart from the registered "md5" algorithm.
#pragma once

#include <cstdint>

namespace corvan::crypto {

inline constexpr int kMd5ChecksumSize = 16;

class CMD5Checksum {
public:
    CMD5Checksum();
    virtual ~CMD5Checksum();
    CMD5Checksum(const CMD5Checksum&) = delete;
    CMD5Checksum& operator=(const CMD5Checksum&) = delete;

    // Appends length bytes.
    void update(const std::uint8_t* data, std::uint32_t length);
    // Writes the 16-byte digest. The object is spent afterwards.
    void finish(std::uint8_t* out);

private:
    void compress(const std::uint8_t* block);

    std::uint8_t buffer_[64];
    std::uint32_t bitCount_[2];  // low word first
    std::uint32_t state_[4];     // A, B, C, D
};

// MD5 of one buffer into out (16 bytes). A negative length hashes nothing.
void md5_digest(const std::uint8_t* data, std::int32_t length, std::uint8_t* out);

}  // namespace corvan::crypto
