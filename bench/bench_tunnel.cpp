// Tunnel packets: Encapsulate and Decapsulate (sha1 + aes, no compression)
// at 64, 512 and 1,400-byte inner packets, beside OpenSSL doing the same
// cipher and MAC work on the same bytes in the same run (EVP AES-128-CBC
// with the IV reset per packet, EVP_MAC HMAC-SHA1 over header and body,
// the same copies in and out). Printed at the end: the framework's share,
// (ours - peer) / ours, i.e. the part of the time spent outside the
// cipher and MAC themselves (goal: under 20%).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crlib.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "service/spad/spad.h"

namespace cs = corvan::service;
namespace cc = corvan::crypto;

namespace {

struct Tunnel {
    Tunnel() {
        cc::crlib_init();
        cs::SpadEnvironment env;
        env.workers = 1;
        spad = std::make_unique<cs::Spad>(env);
        for (auto* p : {&out, &in}) {
            *p = std::make_unique<cs::EnginePolicy>();
            for (size_t i = 0; i < 64; ++i) {
                (*p)->macKey[i] = static_cast<uint8_t>(i + 1);
                (*p)->cipherKey[i] = static_cast<uint8_t>(i * 3);
            }
            (*p)->sa.spi = 77;
        }
        spad->createSaContexts(*out, "aes", "sha1");
        spad->initSaContexts(*in, "aes", "sha1");
    }
    std::unique_ptr<cs::Spad> spad;
    std::unique_ptr<cs::EnginePolicy> out, in;
    cs::CpuWorkArea area;
    std::atomic<uint16_t> ids{0};
};

Tunnel& tunnel() {
    static Tunnel t;
    return t;
}

std::vector<uint8_t> InnerFrame(size_t inner) {
    std::vector<uint8_t> f(14 + inner, 0x5A);
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45;
    f[16] = static_cast<uint8_t>(inner >> 8);
    f[17] = static_cast<uint8_t>(inner);
    return f;
}

void Load(cs::PacketBuffer& p, const std::vector<uint8_t>& frame) {
    std::memcpy(p.block->frame, frame.data(), frame.size());
    p.block->length = static_cast<uint32_t>(frame.size());
}

void OursEncapsulate(benchmark::State& state) {
    Tunnel& t = tunnel();
    const auto frame = InnerFrame(static_cast<size_t>(state.range(0)));
    cs::PacketRef p = cs::AllocatePacket({1, 1});
    uint32_t seq = 0;
    for (auto _ : state) {
        Load(*p, frame);
        cs::SaState sa = t.out->sa;
        sa.sequence = ++seq;
        if (cs::Encapsulate(sa, t.area, false, *p, 0, t.ids) != cs::OK) state.SkipWithError("encapsulate");
        benchmark::DoNotOptimize(p->block->frame[42]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OursDecapsulate(benchmark::State& state) {
    Tunnel& t = tunnel();
    cs::PacketRef p = cs::AllocatePacket({1, 1});
    Load(*p, InnerFrame(static_cast<size_t>(state.range(0))));
    cs::SaState sa = t.out->sa;
    sa.sequence = 1;
    cs::Encapsulate(sa, t.area, false, *p, 0, t.ids);
    const std::vector<uint8_t> sealed(p->block->frame, p->block->frame + p->block->length);
    for (auto _ : state) {
        Load(*p, sealed);
        if (cs::Decapsulate(t.area, 0, *p, t.in->sa, false, 0) != cs::OK) state.SkipWithError("decapsulate");
        benchmark::DoNotOptimize(p->block->frame[14]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The peer: OpenSSL contexts kept across packets, as a tuned engine would.
struct Peer {
    Peer() {
        uint8_t key[16], macKey[16];
        for (size_t i = 0; i < 16; ++i) {
            key[i] = static_cast<uint8_t>(i * 3);
            macKey[i] = static_cast<uint8_t>(i + 1);
        }
        enc = EVP_CIPHER_CTX_new();
        dec = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(enc, EVP_aes_128_cbc(), nullptr, key, nullptr);
        EVP_DecryptInit_ex(dec, EVP_aes_128_cbc(), nullptr, key, nullptr);
        EVP_CIPHER_CTX_set_padding(enc, 0);
        EVP_CIPHER_CTX_set_padding(dec, 0);
        mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx = EVP_MAC_CTX_new(mac);
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        EVP_MAC_init(ctx, macKey, sizeof macKey, params);
    }
    ~Peer() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
    void icv(const uint8_t* data, size_t n, uint8_t* out) {
        size_t len = 0;
        EVP_MAC_init(ctx, nullptr, 0, nullptr);
        EVP_MAC_update(ctx, data, n);
        uint8_t full[20];
        EVP_MAC_final(ctx, full, &len, sizeof full);
        std::memcpy(out, full, 20);
    }
    void cbc(EVP_CIPHER_CTX* c, uint32_t seq, uint8_t* data, size_t n) {
        uint8_t iv[16] = {};
        std::memcpy(iv, &seq, 4);
        EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1);
        int out = 0;
        EVP_CipherUpdate(c, data, &out, data, static_cast<int>(n));
    }
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
    EVP_MAC* mac;
    EVP_MAC_CTX* ctx;
};

Peer& peer() {
    static Peer p;
    return p;
}

void PeerEncapsulate(benchmark::State& state) {
    Peer& e = peer();
    const auto frame = InnerFrame(static_cast<size_t>(state.range(0)));
    const size_t inner = frame.size() - 14;
    const size_t n = (inner + 2 + 15) / 16 * 16;
    std::array<uint8_t, 1514> out{};
    uint32_t seq = 0;
    for (auto _ : state) {
        ++seq;
        uint8_t* payload = out.data() + 42;
        payload[0] = 1;
        std::memcpy(payload + 8, &seq, 4);
        std::memcpy(payload + 12, frame.data() + 14, inner);
        std::memset(payload + 12 + inner, 0, n - inner - 2);
        payload[12 + n - 2] = static_cast<uint8_t>(n - inner - 2);
        payload[12 + n - 1] = 4;
        e.cbc(e.enc, seq, payload + 12, n);
        e.icv(payload, 12 + n, payload + 12 + n);
        benchmark::DoNotOptimize(out[42]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void PeerDecapsulate(benchmark::State& state) {
    Peer& e = peer();
    const size_t inner = static_cast<size_t>(state.range(0));
    const size_t n = (inner + 2 + 15) / 16 * 16;
    std::array<uint8_t, 1514> sealed{}, work{}, frame{};
    uint8_t* payload = sealed.data() + 42;
    payload[0] = 1;
    payload[8] = 1;
    payload[12 + n - 2] = static_cast<uint8_t>(n - inner - 2);
    payload[12 + n - 1] = 4;
    e.cbc(e.enc, 1, payload + 12, n);
    e.icv(payload, 12 + n, payload + 12 + n);
    const size_t length = 42 + 12 + n + 20;
    for (auto _ : state) {
        std::memcpy(work.data(), sealed.data(), length);
        uint8_t* p = work.data() + 42;
        uint8_t icv[20];
        e.icv(p, 12 + n, icv);
        if (CRYPTO_memcmp(icv, p + 12 + n, 20) != 0) state.SkipWithError("icv");
        e.cbc(e.dec, 1, p + 12, n);
        const size_t pad = p[12 + n - 2];
        std::memcpy(frame.data() + 14, p + 12, n - 2 - pad);
        benchmark::DoNotOptimize(frame[14]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) seconds[r.benchmark_name()] = r.cpu_accumulated_time / double(r.iterations);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

#define SIZES Arg(64)->Arg(512)->Arg(1400)
BENCHMARK(OursEncapsulate)->SIZES;
BENCHMARK(PeerEncapsulate)->SIZES;
BENCHMARK(OursDecapsulate)->SIZES;
BENCHMARK(PeerDecapsulate)->SIZES;

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    std::printf("\nFramework share ((ours - OpenSSL) / ours; goal under 20%%), sha1 + aes\n");
    std::printf("%-14s %8s %8s %8s\n", "", "64", "512", "1400");
    for (const char* op : {"Encapsulate", "Decapsulate"}) {
        std::printf("%-14s", op);
        for (const char* size : {"64", "512", "1400"}) {
            const auto a = collector.seconds.find(std::string("Ours") + op + "/" + size);
            const auto b = collector.seconds.find(std::string("Peer") + op + "/" + size);
            if (a == collector.seconds.end() || b == collector.seconds.end())
                std::printf(" %8s", "-");
            else
                std::printf(" %7.1f%%", 100.0 * (a->second - b->second) / a->second);
        }
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
