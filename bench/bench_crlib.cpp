// crlib_transform beside OpenSSL EVP doing the same work, so the ratio and
// the library's per-call overhead are visible: AES-128 CBC encryption and
// HMAC-SHA1/HMAC-SHA256 at tunnel-typical sizes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <vector>

#include "crypto/crlib.h"

using namespace corvan::crypto;

namespace {

struct Library {
    Library() { crlib_init(); }
    ~Library() { crlib_finalize(); }
};

CryptoHandle* openHandle(const char* name, int32_t op, int32_t mode) {
    static Library lib;
    CryptoHandle* h = nullptr;
    crlib_create_handle(&h, name);
    std::vector<uint8_t> key(static_cast<size_t>(h->descriptor->keySize), 0x42);
    int32_t len = static_cast<int32_t>(key.size());
    crlib_control(h, CTRL_SET, CTRL_OPERATION, &op, nullptr);
    if (mode) crlib_control(h, CTRL_SET, CTRL_MODE, &mode, nullptr);
    crlib_control(h, CTRL_SET, CTRL_KEY, key.data(), &len);
    return h;
}

void CrlibAesCbc(benchmark::State& state) {
    CryptoHandle* h = openHandle("aes", OP_ENCRYPT, MODE_CBC);
    std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x11), iv(16, 0);
    for (auto _ : state) {
        int32_t ivLen = 16;
        crlib_control(h, CTRL_SET, CTRL_IV, iv.data(), &ivLen);
        uint8_t* out = nullptr;
        int32_t outLen = 0;
        crlib_transform(h, in.data(), static_cast<int32_t>(in.size()), &out, &outLen);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    crlib_remove_handle(h);
}

void EvpAesCbc(benchmark::State& state) {
    std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x11), key(16, 0x42), iv(16, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        std::vector<uint8_t> out(in.size() + 16);
        int n = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
}

void CrlibHmac(benchmark::State& state, const char* name) {
    CryptoHandle* h = openHandle(name, OP_MAC, 0);
    std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x11);
    for (auto _ : state) {
        crlib_transform(h, in.data(), static_cast<int32_t>(in.size()), nullptr, nullptr);
        uint8_t* out = nullptr;
        int32_t outLen = 0;
        crlib_transform(h, nullptr, 0, &out, &outLen);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    crlib_remove_handle(h);
}

void EvpHmac(benchmark::State& state, const char* md, int keyLen) {
    std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x11), key(static_cast<size_t>(keyLen), 0x42);
    const EVP_MD* digest = EVP_get_digestbyname(md);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned outLen = 0;
    for (auto _ : state) {
        HMAC(digest, key.data(), keyLen, in.data(), in.size(), out, &outLen);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(CrlibAesCbc)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK(EvpAesCbc)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK_CAPTURE(CrlibHmac, sha1, "sha1")->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK_CAPTURE(EvpHmac, sha1, "SHA1", 16)->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK_CAPTURE(CrlibHmac, sha256, "sha256")->Arg(64)->Arg(576)->Arg(1400);
BENCHMARK_CAPTURE(EvpHmac, sha256, "SHA256", 32)->Arg(64)->Arg(576)->Arg(1400);

BENCHMARK_MAIN();
