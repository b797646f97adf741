// The library's hardware paths beside their peers in one run, on the same
// buffers (64, 576 and 1,408 bytes), with the ratios printed at the end:
//   AES-128-CBC through crlib_transform  vs OpenSSL EVP (AES-NI)
//   HMAC-SHA1/-SHA256 through crlib      vs OpenSSL HMAC()
//   vesk2fast CBC (GFNI path, AVX-512 form where the machine has it, and
//   the AVX2 form on its own)            vs the library's table AES and
//                                           vesk2fast's own table path
// A ratio above 1 means the library is faster. Run with
// CORVAN_CRYPTO_PORTABLE=1 to see the portable paths in the same places.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crypto/aes_core.h"
#include "crypto/crlib.h"
#include "crypto/vesk2fast.h"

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

void setBytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// One packet per iteration: set the IV, transform, free the output.
void CrlibCbc(benchmark::State& state, const char* name, int32_t op) {
    CryptoHandle* h = openHandle(name, op, MODE_CBC);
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
    setBytes(state);
    crlib_remove_handle(h);
}

void EvpAesCbc(benchmark::State& state, bool encrypt) {
    std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x11), key(16, 0x42), iv(16, 0);
    std::vector<uint8_t> out(in.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int n = 0;
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv.data(), -1);
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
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
    setBytes(state);
    crlib_remove_handle(h);
}

void OpensslHmac(benchmark::State& state, const char* md, int keyLen) {
    std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x11), key(static_cast<size_t>(keyLen), 0x42);
    const EVP_MD* digest = EVP_get_digestbyname(md);
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned outLen = 0;
    for (auto _ : state) {
        HMAC(digest, key.data(), keyLen, in.data(), in.size(), out, &outLen);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state);
}

// The cores directly, CBC encryption of one buffer per iteration.
void TableAesCbc(benchmark::State& state) {
    AesKeySchedule s;
    std::vector<uint8_t> key(16, 0x42), buf(static_cast<size_t>(state.range(0)), 0x11), iv(16, 0);
    aes_set_key(s, key.data(), 16);
    for (auto _ : state) {
        const uint8_t* chain = iv.data();
        for (size_t off = 0; off + 16 <= buf.size(); off += 16) {
            for (int i = 0; i < 16; ++i) buf[off + i] ^= chain[i];
            aes_encrypt_block_portable(s, buf.data() + off, buf.data() + off);
            chain = buf.data() + off;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state);
}

void Vesk2FastCbc(benchmark::State& state, bool table) {
    CVesk2Fast f;
    std::vector<uint8_t> key(32, 0x42), buf(static_cast<size_t>(state.range(0)), 0x11), iv(16, 0);
    f.setKey(key.data(), 32);
    for (auto _ : state) {
        if (table) {
            const uint8_t* chain = iv.data();
            for (size_t off = 0; off + 16 <= buf.size(); off += 16) {
                for (int i = 0; i < 16; ++i) buf[off + i] ^= chain[i];
                f.encryptPortable(buf.data() + off, buf.data() + off);
                chain = buf.data() + off;
            }
        } else {
            uint8_t chain[16] = {};
            f.encryptCbc(chain, buf.data(), buf.data(), buf.size() / 16);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state);
}

// The AVX2 form of the GFNI path, which the dispatcher skips on machines
// with AVX-512.
void Vesk2FastCbcAvx2(benchmark::State& state) {
    if (!CVesk2Fast::usesHardware()) {
        state.SkipWithError("no GFNI");
        return;
    }
    CVesk2Fast f;
    std::vector<uint8_t> key(32, 0x42), buf(static_cast<size_t>(state.range(0)), 0x11);
    f.setKey(key.data(), 32);
    vesk2fast::GfniKeys keys;
    vesk2fast::gfniPrepare(f.encryptionKeys(), keys);
    for (auto _ : state) {
        uint8_t chain[16] = {};
        vesk2fast::gfniEncryptCbc(keys, chain, buf.data(), buf.data(), buf.size() / 16);
        benchmark::DoNotOptimize(buf.data());
    }
    setBytes(state);
}

void Vesk2FastCbcDecrypt(benchmark::State& state, bool table) {
    CVesk2Fast f;
    std::vector<uint8_t> key(32, 0x42), buf(static_cast<size_t>(state.range(0)), 0x11);
    std::vector<uint8_t> out(buf.size());
    f.setKey(key.data(), 32);
    for (auto _ : state) {
        uint8_t chain[16] = {};
        if (table) {
            for (size_t off = 0; off + 16 <= buf.size(); off += 16) {
                f.decryptPortable(buf.data() + off, out.data() + off);
                for (int i = 0; i < 16; ++i) out[off + i] ^= chain[i];
                std::memcpy(chain, buf.data() + off, 16);
            }
        } else {
            f.decryptCbc(chain, buf.data(), out.data(), buf.size() / 16);
        }
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}

// Keeps the time per iteration of every run for the ratio table.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

#define SIZES Arg(64)->Arg(576)->Arg(1408)
BENCHMARK_CAPTURE(CrlibCbc, aes_encrypt, "aes", OP_ENCRYPT)->SIZES;
BENCHMARK_CAPTURE(EvpAesCbc, encrypt, true)->SIZES;
BENCHMARK_CAPTURE(CrlibCbc, aes_decrypt, "aes", OP_DECRYPT)->SIZES;
BENCHMARK_CAPTURE(EvpAesCbc, decrypt, false)->SIZES;
BENCHMARK_CAPTURE(CrlibHmac, sha1, "sha1")->SIZES;
BENCHMARK_CAPTURE(OpensslHmac, sha1, "SHA1", 16)->SIZES;
BENCHMARK_CAPTURE(CrlibHmac, sha256, "sha256")->SIZES;
BENCHMARK_CAPTURE(OpensslHmac, sha256, "SHA256", 32)->SIZES;
BENCHMARK(TableAesCbc)->SIZES;
BENCHMARK_CAPTURE(Vesk2FastCbc, gfni, false)->SIZES;
BENCHMARK_CAPTURE(Vesk2FastCbc, table, true)->SIZES;
BENCHMARK(Vesk2FastCbcAvx2)->SIZES;
BENCHMARK_CAPTURE(Vesk2FastCbcDecrypt, gfni, false)->SIZES;
BENCHMARK_CAPTURE(Vesk2FastCbcDecrypt, table, true)->SIZES;
BENCHMARK_CAPTURE(CrlibCbc, vesk2fast_encrypt, "vesk2fast", OP_ENCRYPT)->SIZES;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    const struct {
        const char* what;
        const char* ours;
        const char* peer;
    } pairs[] = {
        {"AES-128-CBC encrypt, crlib vs EVP", "CrlibCbc/aes_encrypt", "EvpAesCbc/encrypt"},
        {"AES-128-CBC decrypt, crlib vs EVP", "CrlibCbc/aes_decrypt", "EvpAesCbc/decrypt"},
        {"HMAC-SHA1, crlib vs HMAC()", "CrlibHmac/sha1", "OpensslHmac/sha1"},
        {"HMAC-SHA256, crlib vs HMAC()", "CrlibHmac/sha256", "OpensslHmac/sha256"},
        {"vesk2fast CBC enc vs table AES-128", "Vesk2FastCbc/gfni", "TableAesCbc"},
        {"vesk2fast CBC enc vs its table path", "Vesk2FastCbc/gfni", "Vesk2FastCbc/table"},
        {"vesk2fast CBC enc, AVX2 form vs table", "Vesk2FastCbcAvx2", "Vesk2FastCbc/table"},
        {"vesk2fast CBC dec vs its table path", "Vesk2FastCbcDecrypt/gfni", "Vesk2FastCbcDecrypt/table"},
        {"crlib vesk2fast CBC enc vs table AES", "CrlibCbc/vesk2fast_encrypt", "TableAesCbc"},
    };
    std::printf("\nRatios (peer time / library time; above 1 = library faster)\n");
    std::printf("%-40s %8s %8s %8s\n", "", "64", "576", "1408");
    for (const auto& p : pairs) {
        std::printf("%-40s", p.what);
        for (const char* size : {"64", "576", "1408"}) {
            const auto a = collector.seconds.find(std::string(p.ours) + "/" + size);
            const auto b = collector.seconds.find(std::string(p.peer) + "/" + size);
            if (a == collector.seconds.end() || b == collector.seconds.end())
                std::printf(" %8s", "-");
            else
                std::printf(" %8.2f", b->second / a->second);
        }
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
