// Little-endian fields of the login messages and the random values a login
// draws, shared by the login kinds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/core/auth/auth_type.h"
#include "crypto/grandom.h"

namespace corvan::client::authbytes {

inline void putU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void putU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint16_t getU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

inline std::uint32_t getU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Fills `out` from the generator; a generator that cannot answer ends the
// login with its text.
inline void randomFill(std::uint8_t* out, std::size_t length) {
    if (!crypto::GRandomGenerator::tryGenerate(out, length)) throw AuthTextError("RNG not correctly work.");
}

}  // namespace corvan::client::authbytes
