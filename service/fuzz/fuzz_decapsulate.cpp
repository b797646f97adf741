// Feeds frames to Decapsulate. Input: byte 0 picks the suite (low two bits)
// and the policy's compress flag (bit 2); bit 3 picks the form of the rest:
//   clear: the rest is the whole Ethernet frame as it came off the wire;
//   set:   bytes 1-2 are the uncompressed-length field and the rest is a
//          plaintext body that the harness encrypts and authenticates with
//          the suite's keys, so the checks behind the ICV (padding, next
//          header, decompression) see the fuzzer's bytes too.
// A frame that opens must hold an inner packet of at most 1,500 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/crlib.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "service/spad/spad.h"

namespace cs = corvan::service;
namespace cc = corvan::crypto;

namespace {

struct Suite {
    const char* hash;
    const char* cipher;
};
constexpr Suite kSuites[4] = {{"md5", "vesk2fast"}, {"sha1", "aes"}, {"md5", nullptr}, {"sha256", "aes256"}};

struct World {
    std::unique_ptr<cs::Spad> spad;
    std::unique_ptr<cs::EnginePolicy> out[4];
    std::unique_ptr<cs::EnginePolicy> in[4];
    cs::CpuWorkArea area;
};

World& world() {
    static World* w = [] {
        if (cc::crlib_init() != cc::CRLIB_OK) std::abort();
        auto* x = new World;
        cs::SpadEnvironment env;
        env.workers = 1;
        x->spad = std::make_unique<cs::Spad>(env);
        for (int i = 0; i < 4; ++i) {
            for (auto* slot : {&x->out[i], &x->in[i]}) {
                *slot = std::make_unique<cs::EnginePolicy>();
                for (size_t k = 0; k < 64; ++k) {
                    (*slot)->macKey[k] = static_cast<uint8_t>(k * 5 + 1);
                    (*slot)->cipherKey[k] = static_cast<uint8_t>(k * 3 + 7);
                }
            }
            if (x->spad->createSaContexts(*x->out[i], kSuites[i].cipher, kSuites[i].hash) != cc::CRLIB_OK ||
                x->spad->initSaContexts(*x->in[i], kSuites[i].cipher, kSuites[i].hash) != cc::CRLIB_OK)
                std::abort();
        }
        if (x->area.status() != cs::CpuWorkArea::kReady) std::abort();
        return x;
    }();
    return *w;
}

// A tunnel frame around `body` sealed with the outbound SA's handles.
bool Seal(const cs::SaState& sa, uint16_t ulen, const uint8_t* body, size_t n, cs::PacketBuffer& packet) {
    const size_t b = sa.cipherHandles[0] ? sa.blockLength : 1;
    n = n / b * b;
    const size_t payloadLength = 12 + n + sa.icvLength;
    if (payloadLength + 42 > corvan::platform::kMaxFrameSize) return false;
    uint8_t* f = packet.block->frame;
    f[12] = 0x08;
    uint8_t* ip = f + 14;
    const size_t total = 28 + payloadLength;
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[9] = 17;
    ip[24] = static_cast<uint8_t>((total - 20) >> 8);
    ip[25] = static_cast<uint8_t>(total - 20);
    uint8_t* p = ip + 28;
    p[0] = 1;
    p[1] = static_cast<uint8_t>(ulen);
    p[2] = static_cast<uint8_t>(ulen >> 8);
    p[8] = 1;
    std::memcpy(p + 12, body, n);
    if (cc::CryptoHandle* c = sa.cipherHandles[0]) {
        uint8_t iv[16] = {1};
        int32_t len = static_cast<int32_t>(sa.blockLength);
        uint8_t* o = nullptr;
        int32_t on = 0;
        if (cc::crlib_control(c, cc::CTRL_SET, cc::CTRL_IV, iv, &len) != cc::CRLIB_OK) std::abort();
        if (n > 0) {
            if (cc::crlib_transform(c, p + 12, static_cast<int32_t>(n), &o, &on) != cc::CRLIB_OK) std::abort();
            std::memcpy(p + 12, o, n);
            std::free(o);
        }
    }
    uint8_t* o = nullptr;
    int32_t on = 0;
    cc::crlib_transform(sa.hashHandles[0], p, static_cast<int32_t>(12 + n), &o, &on);
    std::free(o);
    o = nullptr;
    if (cc::crlib_transform(sa.hashHandles[0], nullptr, 0, &o, &on) != cc::CRLIB_OK) std::abort();
    std::memcpy(p + 12 + n, o, sa.icvLength);
    std::free(o);
    packet.block->length = static_cast<uint32_t>(14 + total);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    World& w = world();
    const int suite = data[0] & 3;
    const bool compress = (data[0] & 4) != 0;
    const bool sealed = (data[0] & 8) != 0;
    ++data;
    --size;

    cs::PacketRef packet = cs::AllocatePacket({1, 1});
    packet->block->deviceFlags = corvan::platform::kFromNetwork;
    uint16_t ulen = 0;
    if (sealed) {
        if (size < 2) return 0;
        ulen = static_cast<uint16_t>(data[0] | data[1] << 8);
        if (!Seal(w.out[suite]->sa, ulen, data + 2, size - 2, *packet)) return 0;
    } else {
        if (size > corvan::platform::kMaxFrameSize) return 0;
        std::memcpy(packet->block->frame, data, size);
        packet->block->length = static_cast<uint32_t>(size);
        ulen = cs::TunnelUncompressedLength(*packet);
    }
    const int r = cs::Decapsulate(w.area, 0, *packet, w.in[suite]->sa, compress, ulen);
    if (r == cs::OK && packet->block->length > 14 + cs::kMaxInnerPacket) std::abort();
    return 0;
}
