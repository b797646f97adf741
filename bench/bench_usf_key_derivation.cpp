// Cost of the User Security File key derivation (PBKDF2 over the
// little-endian-word SHA-1: 16-byte PIN field, 64-byte salt, 1000
// iterations, 32 bytes) and of sealing a policy-sized record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/crypto_encrypt.h"
#include "crypto/sha1_le.h"

namespace {

void BM_UsfKeyDerivation(benchmark::State& state) {
    std::uint8_t pin[16] = {'1', '2', '3', '4'};
    std::uint8_t salt[64];
    for (int i = 0; i < 64; ++i) salt[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t key[32];
    for (auto _ : state) {
        corvan::crypto::pbkdf2_hmac_sha1(pin, 16, salt, 64, 1000, key, 32);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_UsfKeyDerivation);

void BM_SealPolicyRecord(benchmark::State& state) {
    const std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x42);
    const std::uint8_t magic[8] = {'O', 'r', 'b', '4', 'A', 'r', 'c', 0};
    corvan::crypto::CryptoEncrypt ce("password");
    std::vector<std::uint8_t> record;
    for (auto _ : state) {
        ce.encryptWithMagic(data, record, magic);
        benchmark::DoNotOptimize(record.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealPolicyRecord)->Arg(272)->Arg(272 * 100);

}  // namespace

BENCHMARK_MAIN();
