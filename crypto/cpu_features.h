// The processor features the hardware paths of the library use, detected
// once per process. Setting CORVAN_CRYPTO_PORTABLE to anything but "" or "0"
// before the first use forces every portable path (CI runs the tests both
// ways; output bytes never depend on the path).
#pragma once

namespace corvan::crypto {

struct CpuFeatures {
    bool aesni = false;   // AES instructions with SSSE3 and SSE4.1
    bool sha = false;     // SHA-1/SHA-256 instructions with SSSE3 and SSE4.1
    bool avx2 = false;    // AVX2 with the operating system saving the YMM state
    bool gfni = false;    // Galois-field instructions on AVX2 registers
    bool avx512 = false;  // AVX-512 F, BW and VL with the ZMM state saved
};

const CpuFeatures& cpuFeatures();

// True when CORVAN_CRYPTO_PORTABLE forced the portable paths.
bool cryptoPortableForced();

}  // namespace corvan::crypto
