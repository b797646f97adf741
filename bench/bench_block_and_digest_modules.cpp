// Throughput of the DES, triple-DES and Rijndael cores and of the MD5, SHA-1
// and SHA-256 digests, each beside OpenSSL doing the same work (ECB without
// padding over the same buffer; one-shot digests).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "crypto/aes_core.h"
#include "crypto/des_core.h"
#include "crypto/digests.h"

namespace {

using namespace corvan::crypto;

constexpr size_t kBufferSize = 4096;

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
    return out;
}

void setBytes(benchmark::State& state, size_t perIteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration));
}

// --- Ours -----------------------------------------------------------------------------

void BM_DesEncrypt(benchmark::State& state) {
    DesKeySchedule schedule;
    const auto key = pattern(8, 1);
    des_set_key(schedule, key.data());
    auto buffer = pattern(kBufferSize, 2);
    for (auto _ : state) {
        for (size_t off = 0; off < buffer.size(); off += 8) {
            des_encrypt_block(schedule, buffer.data() + off, buffer.data() + off);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    setBytes(state, kBufferSize);
}
BENCHMARK(BM_DesEncrypt);

void BM_TdesEncrypt(benchmark::State& state) {
    DesKeySchedule k1, k2, k3;
    const auto key = pattern(24, 3);
    des_set_key(k1, key.data());
    des_set_key(k2, key.data() + 8);
    des_set_key(k3, key.data() + 16);
    auto buffer = pattern(kBufferSize, 4);
    for (auto _ : state) {
        for (size_t off = 0; off < buffer.size(); off += 8) {
            uint8_t* block = buffer.data() + off;
            des_encrypt_block(k1, block, block);
            des_decrypt_block(k2, block, block);
            des_encrypt_block(k3, block, block);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    setBytes(state, kBufferSize);
}
BENCHMARK(BM_TdesEncrypt);

void BM_DesSetKey(benchmark::State& state) {
    DesKeySchedule schedule;
    auto key = pattern(8, 5);
    for (auto _ : state) {
        des_set_key(schedule, key.data());
        benchmark::DoNotOptimize(schedule.subkeys);
        ++key[0];
    }
}
BENCHMARK(BM_DesSetKey);

void BM_AesEncrypt(benchmark::State& state) {
    AesKeySchedule schedule;
    const auto key = pattern(static_cast<size_t>(state.range(0)), 6);
    aes_set_key(schedule, key.data(), static_cast<int32_t>(key.size()));
    auto buffer = pattern(kBufferSize, 7);
    for (auto _ : state) {
        for (size_t off = 0; off < buffer.size(); off += 16) {
            aes_encrypt_block(schedule, buffer.data() + off, buffer.data() + off);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    setBytes(state, kBufferSize);
}
BENCHMARK(BM_AesEncrypt)->Arg(16)->Arg(32);

void BM_AesDecrypt(benchmark::State& state) {
    AesKeySchedule schedule;
    const auto key = pattern(static_cast<size_t>(state.range(0)), 8);
    aes_set_key(schedule, key.data(), static_cast<int32_t>(key.size()));
    auto buffer = pattern(kBufferSize, 9);
    for (auto _ : state) {
        for (size_t off = 0; off < buffer.size(); off += 16) {
            aes_decrypt_block(schedule, buffer.data() + off, buffer.data() + off);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    setBytes(state, kBufferSize);
}
BENCHMARK(BM_AesDecrypt)->Arg(16)->Arg(32);

void BM_AesSetKey(benchmark::State& state) {
    AesKeySchedule schedule;
    auto key = pattern(static_cast<size_t>(state.range(0)), 10);
    for (auto _ : state) {
        aes_set_key(schedule, key.data(), static_cast<int32_t>(key.size()));
        benchmark::DoNotOptimize(schedule.dec);
        ++key[0];
    }
}
BENCHMARK(BM_AesSetKey)->Arg(16)->Arg(32);

template <typename State, void (*Init)(State&), void (*Update)(State&, const uint8_t*, size_t),
          void (*Final)(State&, uint8_t*)>
void BM_Digest(benchmark::State& state) {
    const auto buffer = pattern(static_cast<size_t>(state.range(0)), 11);
    uint8_t out[32];
    for (auto _ : state) {
        State s;
        Init(s);
        Update(s, buffer.data(), buffer.size());
        Final(s, out);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state, buffer.size());
}
BENCHMARK(BM_Digest<Md5State, md5_init, md5_update, md5_final>)->Name("BM_Md5")->Arg(64)->Arg(kBufferSize);
BENCHMARK(BM_Digest<Sha1State, sha1_init, sha1_update, sha1_final>)
    ->Name("BM_Sha1")
    ->Arg(64)
    ->Arg(kBufferSize);
BENCHMARK(BM_Digest<Sha256State, sha256_init, sha256_update, sha256_final>)
    ->Name("BM_Sha256")
    ->Arg(64)
    ->Arg(kBufferSize);

// --- OpenSSL -----------------------------------------------------------------------

void opensslEcb(benchmark::State& state, const EVP_CIPHER* cipher, size_t keyLength, bool encrypt) {
    const auto key = pattern(keyLength, 12);
    auto buffer = pattern(kBufferSize, 13);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int n = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx, buffer.data(), &n, buffer.data(), static_cast<int>(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    setBytes(state, kBufferSize);
}

void BM_OpenSsl_TdesEncrypt(benchmark::State& state) {
    opensslEcb(state, EVP_des_ede3_ecb(), 24, true);
}
BENCHMARK(BM_OpenSsl_TdesEncrypt);

void BM_OpenSsl_AesEncrypt(benchmark::State& state) {
    const EVP_CIPHER* cipher = state.range(0) == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    opensslEcb(state, cipher, static_cast<size_t>(state.range(0)), true);
}
BENCHMARK(BM_OpenSsl_AesEncrypt)->Arg(16)->Arg(32);

void BM_OpenSsl_AesDecrypt(benchmark::State& state) {
    const EVP_CIPHER* cipher = state.range(0) == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    opensslEcb(state, cipher, static_cast<size_t>(state.range(0)), false);
}
BENCHMARK(BM_OpenSsl_AesDecrypt)->Arg(16)->Arg(32);

void opensslDigest(benchmark::State& state, const EVP_MD* md) {
    const auto buffer = pattern(static_cast<size_t>(state.range(0)), 11);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(buffer.data(), buffer.size(), out, &length, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state, buffer.size());
}

void BM_OpenSsl_Md5(benchmark::State& state) {
    opensslDigest(state, EVP_md5());
}
BENCHMARK(BM_OpenSsl_Md5)->Arg(64)->Arg(kBufferSize);

void BM_OpenSsl_Sha1(benchmark::State& state) {
    opensslDigest(state, EVP_sha1());
}
BENCHMARK(BM_OpenSsl_Sha1)->Arg(64)->Arg(kBufferSize);

void BM_OpenSsl_Sha256(benchmark::State& state) {
    opensslDigest(state, EVP_sha256());
}
BENCHMARK(BM_OpenSsl_Sha256)->Arg(64)->Arg(kBufferSize);

}  // namespace

BENCHMARK_MAIN();
