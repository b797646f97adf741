// Single-core CBC throughput of the Vesk ciphers on tunnel-sized packets
// (1400 bytes; the library pads them to 1408) through crlib_transform, as the
// packet engine runs them, beside the library's "aes" and OpenSSL
// AES-128-CBC in the same run. Each iteration sets the IV and transforms one
// packet, as the engine does per packet.
//
// Run with OPENSSL_ia32cap="~0x200000200000000" to compare with OpenSSL's
// software AES instead of AES-NI.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "crypto/crlib.h"
#include "crypto/vesk2.h"

using namespace corvan::crypto;

namespace {

constexpr int kPacket = 1400;

struct Library {
    Library() { crlib_init(); }
    ~Library() { crlib_finalize(); }
};

CryptoHandle* openCbc(const char* name, int32_t op) {
    static Library lib;
    CryptoHandle* h = nullptr;
    crlib_create_handle(&h, name);
    std::vector<uint8_t> key(static_cast<size_t>(h->descriptor->keySize), 0x42);
    int32_t len = static_cast<int32_t>(key.size());
    int32_t mode = MODE_CBC;
    crlib_control(h, CTRL_SET, CTRL_KEY, key.data(), &len);
    crlib_control(h, CTRL_SET, CTRL_OPERATION, &op, nullptr);
    crlib_control(h, CTRL_SET, CTRL_MODE, &mode, nullptr);
    return h;
}

void CrlibCbc(benchmark::State& state, const char* name, int32_t op) {
    CryptoHandle* h = openCbc(name, op);
    std::vector<uint8_t> in(kPacket, 0x11), iv(16, 0);
    for (auto _ : state) {
        int32_t ivLen = 16;
        crlib_control(h, CTRL_SET, CTRL_IV, iv.data(), &ivLen);
        uint8_t* out = nullptr;
        int32_t outLen = 0;
        crlib_transform(h, in.data(), kPacket, &out, &outLen);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
    crlib_remove_handle(h);
}

void CVeskAlgCbc(benchmark::State& state) {
    constexpr int kPadded = (kPacket + 15) / 16 * 16;
    std::vector<uint8_t> key(32, 0x42), in(kPadded, 0x11), out(kPadded);
    CVeskAlg alg;
    for (auto _ : state) {
        alg.setKey(key.data(), nullptr);
        alg.encrypt(in.data(), out.data(), kPadded, CVeskAlg::kModeCbc);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void EvpAes128Cbc(benchmark::State& state) {
    constexpr int kPadded = (kPacket + 15) / 16 * 16;
    std::vector<uint8_t> in(kPadded, 0x11), out(kPadded + 16), key(16, 0x42), iv(16, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), kPadded);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

BENCHMARK_CAPTURE(CrlibCbc, vesk2fast_encrypt, "vesk2fast", OP_ENCRYPT);
BENCHMARK_CAPTURE(CrlibCbc, vesk2fast_decrypt, "vesk2fast", OP_DECRYPT);
BENCHMARK_CAPTURE(CrlibCbc, vesk2_encrypt, "vesk2", OP_ENCRYPT);
BENCHMARK_CAPTURE(CrlibCbc, vesk_encrypt, "vesk", OP_ENCRYPT);
BENCHMARK_CAPTURE(CrlibCbc, aes_encrypt, "aes", OP_ENCRYPT);
BENCHMARK(CVeskAlgCbc);
BENCHMARK(EvpAes128Cbc);

BENCHMARK_MAIN();
