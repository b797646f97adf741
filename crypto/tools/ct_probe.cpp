// Runs the constant-time block paths once with the round keys, the data and
// the chaining value marked undefined for valgrind's memcheck (the GFNI path
// through a software model of its two GFNI instructions, which valgrind
// cannot decode; see ct_probe_gfni.cpp). Under
// `valgrind --error-exitcode=N` any conditional jump or memory index that
// depends on them is an error. The key expansions (table code, run once per
// key) happen before the marking and are not covered.
//
// Exit 77 (skipped) when the machine lacks the instructions of a path, or
// when the probe was built without valgrind's client-request header.
#include <cstdio>
#include <cstring>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define CORVAN_HAVE_MEMCHECK 1
#else
#define CORVAN_HAVE_MEMCHECK 0
#define VALGRIND_MAKE_MEM_UNDEFINED(p, n) ((void)(p), (void)(n))
#define VALGRIND_MAKE_MEM_DEFINED(p, n) ((void)(p), (void)(n))
#define RUNNING_ON_VALGRIND 0
#endif

#include "crypto/aes_core.h"
#include "crypto/aes_ni.h"
#include "crypto/cpu_features.h"
#include "crypto/vesk2fast.h"
#include "crypto/vesk2fast_gfni.h"

using namespace corvan::crypto;

namespace corvan::crypto {
// crypto/tools/ct_probe_gfni.cpp: the GFNI path over a software model of
// its two GFNI instructions.
void gfniModelRun(const uint32_t roundKeys[15][4], void (*markSecret)(void*, size_t), uint8_t* data,
                  uint8_t* iv, uint8_t* out, size_t blocks);
}  // namespace corvan::crypto

namespace {

constexpr int kSkip = 77;
constexpr size_t kBlocks = 5;  // four in one group and one more, for the multi-block paths

struct Buffers {
    uint8_t key[32];
    uint8_t data[16 * kBlocks];
    uint8_t iv[16];
    uint8_t out[16 * kBlocks];
};

void fill(Buffers& b) {
    for (size_t i = 0; i < sizeof b.key; ++i) b.key[i] = static_cast<uint8_t>(0x3C + 7 * i);
    for (size_t i = 0; i < sizeof b.data; ++i) b.data[i] = static_cast<uint8_t>(0xA5 ^ (13 * i));
    for (size_t i = 0; i < sizeof b.iv; ++i) b.iv[i] = static_cast<uint8_t>(i * i);
}

void secret(void* p, size_t n) {
    (void)p;
    (void)n;
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

// The outputs become defined again before anything looks at them.
unsigned digestOf(const uint8_t* p, size_t n) {
    VALGRIND_MAKE_MEM_DEFINED(p, n);
    unsigned h = 0;
    for (size_t i = 0; i < n; ++i) h = h * 31 + p[i];
    return h;
}

unsigned probeAes(Buffers& b) {
    AesKeySchedule s;
    unsigned h = 0;
    for (int length : {16, 24, 32}) {
        aes_set_key(s, b.key, length);
        secret(s.enc, sizeof s.enc);
        secret(s.dec, sizeof s.dec);
        secret(b.data, sizeof b.data);
        secret(b.iv, sizeof b.iv);
        const detail::AesNiKeys enc{s.enc, 4, s.rounds}, dec{s.dec, 4, s.rounds};
        detail::aesni_encrypt_ecb(enc, b.data, b.out, kBlocks);
        detail::aesni_decrypt_ecb(dec, b.out, b.out, kBlocks);
        detail::aesni_encrypt_cbc(enc, b.iv, b.data, b.out, kBlocks);
        detail::aesni_decrypt_cbc(dec, b.iv, b.out, b.out, kBlocks);
        h += digestOf(b.out, sizeof b.out);
        fill(b);
    }
    return h;
}

// The table code indexes its tables with key and data bytes: memcheck must
// flag it, or the check above is blind.
unsigned probeAesTable(Buffers& b) {
    AesKeySchedule s;
    aes_set_key(s, b.key, 16);
    secret(s.enc, sizeof s.enc);
    secret(b.data, 16);
    aes_encrypt_block_portable(s, b.data, b.out);
    return digestOf(b.out, 16);
}

unsigned probeVesk2Fast(Buffers& b) {
    CVesk2Fast cipher;
    cipher.setKey(b.key, 32);
    Buffers model = b;
    secret(model.data, sizeof model.data);
    secret(model.iv, sizeof model.iv);
    gfniModelRun(cipher.encryptionKeys(), secret, model.data, model.iv, model.out, kBlocks);
    const unsigned h = digestOf(model.out, sizeof model.out);
    VALGRIND_MAKE_MEM_DEFINED(model.iv, sizeof model.iv);
    // Outside valgrind, on a machine with GFNI: the model must compute what
    // the instructions compute.
    if (!RUNNING_ON_VALGRIND && cpuFeatures().gfni) {
        vesk2fast::GfniKeys keys;
        vesk2fast::gfniPrepare(cipher.encryptionKeys(), keys);
        vesk2fast::gfniEncryptEcb(keys, b.data, b.out, kBlocks);
        vesk2fast::gfniDecryptEcb(keys, b.out, b.out, kBlocks);
        vesk2fast::gfniEncryptCbc(keys, b.iv, b.data, b.out, kBlocks);
        vesk2fast::gfniDecryptCbc(keys, b.iv, b.out, b.out, kBlocks);
        if (!cpuFeatures().avx512) {
            std::puts("no AVX-512: the model is not checked against the hardware");
            return h;
        }
        vesk2fast::gfniEncryptCbc512(keys, b.iv, b.out, b.out, kBlocks);
        if (std::memcmp(b.out, model.out, sizeof b.out) != 0 || std::memcmp(b.iv, model.iv, sizeof b.iv) != 0) {
            std::puts("the software model of the GFNI instructions disagrees with the hardware");
            return 0;
        }
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    if (!CORVAN_HAVE_MEMCHECK) {
        std::puts("skipped: built without valgrind/memcheck.h");
        return kSkip;
    }
    const char* which = argc > 1 ? argv[1] : "";
    Buffers b;
    fill(b);
    if (std::strcmp(which, "aes") == 0) {
        if (!cpuFeatures().aesni) {
            std::puts("skipped: no AES instructions");
            return kSkip;
        }
        std::printf("aes-ni %08x\n", probeAes(b));
        return 0;
    }
    if (std::strcmp(which, "aes-table") == 0) {
        std::printf("aes table %08x\n", probeAesTable(b));
        return 0;
    }
    if (std::strcmp(which, "vesk2fast") == 0) {
        const unsigned h = probeVesk2Fast(b);
        std::printf("vesk2fast gfni %08x\n", h);
        return h == 0 ? 1 : 0;
    }
    std::fprintf(stderr, "usage: %s aes|aes-table|vesk2fast\n", argv[0]);
    return 2;
}
