// CPUID and XGETBV once, on first use.
#include "crypto/cpu_features.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace corvan::crypto {
namespace {

bool portableRequested() {
    const char* value = std::getenv("CORVAN_CRYPTO_PORTABLE");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

CpuFeatures detect() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d) == 0) return f;
    const unsigned maxLeaf = a;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    const bool ssse3 = (c >> 9) & 1;
    const bool sse41 = (c >> 19) & 1;
    const bool aes = (c >> 25) & 1;
    const bool osxsave = (c >> 27) & 1;
    const bool avx = (c >> 28) & 1;
    unsigned long long xcr0 = 0;
    if (osxsave) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
    }
    const bool ymmState = (xcr0 & 0x6) == 0x6;
    const bool zmmState = (xcr0 & 0xE6) == 0xE6;
    f.aesni = aes && ssse3 && sse41;
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        f.sha = ((b >> 29) & 1) && ssse3 && sse41;
        f.avx2 = ((b >> 5) & 1) && avx && ymmState;
        f.gfni = ((c >> 8) & 1) && f.avx2;
        f.avx512 = ((b >> 16) & 1) && ((b >> 30) & 1) && ((b >> 31) & 1) && zmmState && f.avx2;
    }
#endif
    return f;
}

}  // namespace

bool cryptoPortableForced() {
    static const bool forced = portableRequested();
    return forced;
}

const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = cryptoPortableForced() ? CpuFeatures{} : detect();
    return features;
}

}  // namespace corvan::crypto
