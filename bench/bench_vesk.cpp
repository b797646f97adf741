// Single-core CBC encryption throughput of the Vesk2 forms on tunnel-sized
// packets (1400 bytes, padded to 1408), beside OpenSSL AES-128-CBC in the
// same run. The library's CBC loop is reproduced over each module's block
// callback: XOR with the chain, encrypt in place, keep the block as chain.
//
// Run OPENSSL_ia32cap="~0x200000200000000" bench_vesk to compare with
// OpenSSL's software AES instead of AES-NI.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "crypto/crlib.h"
#include "crypto/modules.h"
#include "crypto/vesk2.h"

using namespace corvan::crypto;

namespace {

constexpr int kPacket = 1400;
constexpr int kPadded = (kPacket + 15) / 16 * 16;

struct Module {
    int32_t (*create)(AlgorithmContext*);
    int32_t (*setKey)(AlgorithmContext*, const uint8_t*, int32_t);
    int32_t (*encrypt)(AlgorithmContext*, const uint8_t*, uint8_t*);
    int32_t (*destroy)(AlgorithmContext*);
    int32_t keyLength;
};

void cbcThroughModule(benchmark::State& state, const Module& m) {
    AlgorithmContext ctx{};
    m.create(&ctx);
    std::vector<uint8_t> key(m.keyLength, 0x42), data(kPadded, 0x17);
    m.setKey(&ctx, key.data(), m.keyLength);
    uint8_t chain[16] = {0};
    for (auto _ : state) {
        std::memset(chain, 0, sizeof chain);
        for (int off = 0; off < kPadded; off += 16) {
            uint8_t* block = data.data() + off;
            for (int k = 0; k < 16; ++k) block[k] ^= chain[k];
            m.encrypt(&ctx, block, block);
            std::memcpy(chain, block, 16);
        }
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
    m.destroy(&ctx);
}

void BM_Vesk2FastCbc(benchmark::State& state) {
    cbcThroughModule(state, {vesk2fast_module_create, vesk2fast_module_set_key, vesk2fast_module_encrypt,
                             vesk2fast_module_destroy, 32});
}

// CBC decryption of the same packet: blocks decrypt independently.
void BM_Vesk2FastCbcDecrypt(benchmark::State& state) {
    AlgorithmContext ctx{};
    vesk2fast_module_create(&ctx);
    std::vector<uint8_t> key(32, 0x42), data(kPadded, 0x17), out(kPadded);
    vesk2fast_module_set_key(&ctx, key.data(), 32);
    for (auto _ : state) {
        const uint8_t* chain = nullptr;
        for (int off = 0; off < kPadded; off += 16) {
            vesk2fast_module_decrypt(&ctx, data.data() + off, out.data() + off);
            if (chain != nullptr) {
                for (int k = 0; k < 16; ++k) out[off + k] ^= chain[k];
            }
            chain = data.data() + off;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
    vesk2fast_module_destroy(&ctx);
}

void BM_Vesk2Cbc(benchmark::State& state) {
    cbcThroughModule(
        state, {vesk2_module_create, vesk2_module_set_key, vesk2_module_encrypt, vesk2_module_destroy, 32});
}

void BM_VeskCbc(benchmark::State& state) {
    cbcThroughModule(state,
                     {vesk_module_create, vesk_module_set_key, vesk_module_encrypt, vesk_module_destroy, 16});
}

void BM_CVeskAlgCbc(benchmark::State& state) {
    CVeskAlg alg;
    std::vector<uint8_t> key(32, 0x42), data(kPadded, 0x17);
    for (auto _ : state) {
        alg.setKey(key.data(), nullptr);
        alg.encrypt(data.data(), data.data(), kPadded, CVeskAlg::kModeCbc);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void BM_OpenSslAes128Cbc(benchmark::State& state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    uint8_t key[16], iv[16] = {0};
    std::memset(key, 0x42, sizeof key);
    std::vector<uint8_t> data(kPadded, 0x17), out(kPadded + 16);
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), kPadded);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
    EVP_CIPHER_CTX_free(ctx);
}

}  // namespace

BENCHMARK(BM_Vesk2FastCbc);
BENCHMARK(BM_Vesk2FastCbcDecrypt);
BENCHMARK(BM_Vesk2Cbc);
BENCHMARK(BM_CVeskAlgCbc);
BENCHMARK(BM_VeskCbc);
BENCHMARK(BM_OpenSslAes128Cbc);

BENCHMARK_MAIN();
