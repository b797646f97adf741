// Tunnel packets against an independent model: the payload, padding, IV,
// ICV and outer headers are rebuilt here with OpenSSL (AES-CBC, HMAC),
// liblzo2 called directly and the reference vesk2 class, and compared byte
// for byte with what Encapsulate writes; Decapsulate must open both.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/crlib.h"
#include "crypto/vesk2.h"
#include "service/engine/dispatch/dispatch.h"
#include "service/base/turnstile.h"
#include "service/engine/tunnel/replay_window.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "service/spad/spad.h"

namespace corvan::service {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// --- The model -------------------------------------------------------------------

struct Suite {
    const char* what;
    const char* hash;
    const char* cipher;  // null: authentication only
};

const EVP_MD* ModelDigest(const Suite& s) { return std::string(s.hash) == "md5" ? EVP_md5() : EVP_sha1(); }
size_t ModelIcvLength(const Suite& s) { return std::string(s.hash) == "md5" ? 16 : 20; }
size_t ModelBlock(const Suite& s) { return s.cipher ? 16 : 0; }

struct Keys {
    std::array<uint8_t, 64> mac{};
    std::array<uint8_t, 64> cipher{};
};

Keys TestKeys() {
    Keys k;
    for (size_t i = 0; i < 64; ++i) {
        k.mac[i] = static_cast<uint8_t>(0xA0 + i * 7);
        k.cipher[i] = static_cast<uint8_t>(0x11 * (i + 3));
    }
    return k;
}

// HMAC with the algorithm's 16-byte key.
Bytes ModelIcv(const Suite& s, const Keys& k, const Bytes& data) {
    unsigned int n = 0;
    uint8_t out[EVP_MAX_MD_SIZE];
    HMAC(ModelDigest(s), k.mac.data(), 16, data.data(), data.size(), out, &n);
    return Bytes(out, out + ModelIcvLength(s));
}

Bytes ModelCbc(const Suite& s, const Keys& k, uint32_t sequence, Bytes body, bool encrypt) {
    uint8_t iv[16] = {};
    std::memcpy(iv, &sequence, 4);  // little-endian machine: LE u32
    if (std::string(s.cipher) == "vesk2fast") {
        crypto::CVeskAlg v;
        v.setKey(k.cipher.data(), iv);
        int r = encrypt ? v.encrypt(body.data(), body.data(), static_cast<int>(body.size()), crypto::CVeskAlg::kModeCbc)
                        : v.decrypt(body.data(), body.data(), static_cast<int>(body.size()), crypto::CVeskAlg::kModeCbc);
        EXPECT_EQ(r, 0);
        return body;
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k.cipher.data(), iv, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(body.size() + 16);
    int n = 0, m = 0;
    EVP_CipherUpdate(ctx.get(), out.data(), &n, body.data(), static_cast<int>(body.size()));
    EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The plaintext body of inner data: padding to whole blocks, P, 4; or 0, 4.
Bytes ModelBody(const Suite& s, const Bytes& data) {
    Bytes body = data;
    if (!s.cipher) {
        body.push_back(0);
        body.push_back(4);
        return body;
    }
    const size_t b = ModelBlock(s);
    size_t pad = 0;
    while ((data.size() + pad + 2) % b != 0) ++pad;
    body.insert(body.end(), pad, 0);
    body.push_back(static_cast<uint8_t>(pad));
    body.push_back(4);
    return body;
}

// Header, the (encrypted) body as given, the ICV over both.
Bytes ModelPayload(const Suite& s, const Keys& k, uint32_t spi, uint32_t sequence, uint16_t ulen,
                   const Bytes& plainBody, uint8_t type = 1) {
    Bytes p = {type, static_cast<uint8_t>(ulen), static_cast<uint8_t>(ulen >> 8), 0};
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(spi >> (8 * i)));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
    Bytes body = s.cipher ? ModelCbc(s, k, sequence, plainBody, true) : plainBody;
    p.insert(p.end(), body.begin(), body.end());
    Bytes icv = ModelIcv(s, k, p);
    p.insert(p.end(), icv.begin(), icv.end());
    return p;
}

uint16_t ModelChecksum(const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += (i % 2 == 0) ? uint64_t{p[i]} << 8 : p[i];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

const Bytes kEthernet = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x66, 0x77, 0x88, 0x99, 0xAA, 0x08, 0x00};

struct Outer {
    uint32_t source = ip("192.0.2.1");
    uint32_t destination = ip("198.51.100.7");
    uint16_t sourcePort = htons(999);
    uint16_t destinationPort = htons(999);
};

Bytes ModelFrame(const Outer& o, uint16_t id, const Bytes& payload) {
    Bytes f = kEthernet;
    const size_t total = 28 + payload.size();
    Bytes h = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id), 0x40, 0, 128, 17, 0, 0};
    h.resize(20);
    std::memcpy(h.data() + 12, &o.source, 4);
    std::memcpy(h.data() + 16, &o.destination, 4);
    const uint16_t c = ModelChecksum(h.data(), 20);
    h[10] = static_cast<uint8_t>(c >> 8);
    h[11] = static_cast<uint8_t>(c);
    f.insert(f.end(), h.begin(), h.end());
    const size_t udp = 8 + payload.size();
    Bytes u(8);
    std::memcpy(u.data(), &o.sourcePort, 2);
    std::memcpy(u.data() + 2, &o.destinationPort, 2);
    u[4] = static_cast<uint8_t>(udp >> 8);
    u[5] = static_cast<uint8_t>(udp);
    f.insert(f.end(), u.begin(), u.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// An inner IPv4/UDP packet of `total` bytes; compressible payloads repeat a
// short text, others are a byte sequence LZO cannot shrink.
Bytes InnerPacket(size_t total, bool compressible) {
    Bytes p(total, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    const uint32_t s = ip("10.1.0.2"), d = ip("10.2.0.9");
    std::memcpy(p.data() + 12, &s, 4);
    std::memcpy(p.data() + 16, &d, 4);
    const uint16_t c = ModelChecksum(p.data(), 20);
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
    uint32_t x = 0x9E3779B9u;
    for (size_t i = 20; i < total; ++i) {
        if (compressible) {
            p[i] = static_cast<uint8_t>("tunnel payload "[i % 15]);
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p[i] = static_cast<uint8_t>(x);
        }
    }
    return p;
}

PacketRef FrameOf(const Bytes& bytes, uint32_t deviceFlags = platform::kFromStack) {
    PacketRef p = AllocatePacket({1, 1});
    p->block->deviceFlags = deviceFlags;
    p->block->length = static_cast<uint32_t>(bytes.size());
    std::memcpy(p->block->frame, bytes.data(), bytes.size());
    return p;
}

Bytes FrameBytes(const PacketBuffer& p) { return Bytes(p.block->frame, p.block->frame + p.block->length); }

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// --- Fixture: one outbound and one inbound SA per suite ---------------------------

class TunnelFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kSpi = 0x1234567;

    void SetUp() override {
        ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
        SpadEnvironment env;
        env.workers = 1;
        spad = std::make_unique<Spad>(env);
        ASSERT_EQ(area.status(), CpuWorkArea::kReady);
    }
    void TearDown() override {
        for (auto& p : policies) spad->freeSaContexts(*p);
        policies.clear();
        spad.reset();
    }

    // An SA with the test keys: outbound encrypts, inbound decrypts.
    EnginePolicy& Sa(const Suite& s, bool outbound) {
        auto p = std::make_unique<EnginePolicy>();
        const Keys k = TestKeys();
        p->macKey = k.mac;
        p->cipherKey = k.cipher;
        p->sa.spi = kSpi;
        const int r = outbound ? spad->createSaContexts(*p, s.cipher, s.hash) : spad->initSaContexts(*p, s.cipher, s.hash);
        EXPECT_EQ(r, crypto::CRLIB_OK) << s.what;
        Outer o;
        p->sa.outerSource = o.source;
        p->sa.outerDestination = o.destination;
        p->sa.outerSourcePort = o.sourcePort;
        p->sa.outerDestinationPort = o.destinationPort;
        policies.push_back(std::move(p));
        return *policies.back();
    }

    int Encap(const EnginePolicy& out, bool compress, PacketBuffer& packet, uint32_t sequence) {
        SaState copy;
        copy.spi = out.sa.spi;
        copy.sequence = sequence;
        copy.cipherHandles = out.sa.cipherHandles;
        copy.hashHandles = out.sa.hashHandles;
        copy.blockLength = out.sa.blockLength;
        copy.icvLength = out.sa.icvLength;
        copy.outerSource = out.sa.outerSource;
        copy.outerDestination = out.sa.outerDestination;
        copy.outerSourcePort = out.sa.outerSourcePort;
        copy.outerDestinationPort = out.sa.outerDestinationPort;
        return Encapsulate(copy, area, compress, packet, 0, ids);
    }

    int Decap(const EnginePolicy& in, bool compress, PacketBuffer& packet) {
        return Decapsulate(area, 0, packet, in.sa, compress, TunnelUncompressedLength(packet));
    }

    std::unique_ptr<Spad> spad;
    std::vector<std::unique_ptr<EnginePolicy>> policies;
    CpuWorkArea area;
    std::atomic<uint16_t> ids{0};
};

const Suite kSuites[] = {
    {"md5 + vesk2fast", "md5", "vesk2fast"},
    {"sha1 + aes", "sha1", "aes"},
    {"md5, authentication only", "md5", nullptr},
    {"sha1, authentication only", "sha1", nullptr},
};

// Golden frames: every suite, plain and compressed, at sizes around the
// padding boundaries, built by the model and by Encapsulate; each opens again.
TEST_F(TunnelFixture, EncapsulateMatchesTheModelAndDecapsulateRestoresTheInnerPacket) {
    struct Case {
        size_t inner;
        bool compressible;
        bool compress;
    };
    const Case cases[] = {
        {46, false, false}, {47, false, false}, {100, true, true},  {199, true, true},   {200, true, true},
        {600, true, true},  {600, false, true}, {600, true, false}, {1400, false, false}, {1500, true, true},
    };
    const Keys k = TestKeys();
    const Outer o;
    uint16_t id = 0;
    uint32_t sequence = 0;
    for (const Suite& s : kSuites) {
        const EnginePolicy& out = Sa(s, true);
        const EnginePolicy& in = Sa(s, false);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(s.what) + " inner " + std::to_string(c.inner) + (c.compress ? " compress" : ""));
            const Bytes inner = InnerPacket(c.inner, c.compressible);
            ++sequence;
            ++id;

            Bytes data = inner;
            uint16_t ulen = 0;
            if (c.compress && c.inner >= 200) {
                Bytes packed(c.inner + c.inner / 16 + 64 + 3);
                std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
                lzo_uint n = 0;
                ASSERT_EQ(lzo1x_1_compress(inner.data(), inner.size(), packed.data(), &n, work.data()), LZO_E_OK);
                if (n < inner.size()) {
                    packed.resize(n);
                    data = packed;
                    ulen = static_cast<uint16_t>(c.inner);
                }
            }
            const Bytes payload = ModelPayload(s, k, kSpi, sequence, ulen, ModelBody(s, data));
            const Bytes expected = ModelFrame(o, id, payload);

            PacketRef p = FrameOf(Concat(kEthernet, inner));
            const int r = Encap(out, c.compress, *p, sequence);
            if (payload.size() + 42 > 1500) {
                EXPECT_EQ(r, ETHERNET_LONG_PAYLOAD);
                continue;
            }
            ASSERT_EQ(r, OK);
            EXPECT_EQ(FrameBytes(*p), expected);

            // Decapsulate the model's frame: the inner frame comes back.
            PacketRef m = FrameOf(expected, platform::kFromNetwork);
            ASSERT_EQ(Decap(in, c.compress, *m), OK);
            EXPECT_EQ(FrameBytes(*m), Concat(kEthernet, inner));
        }
    }
}

TEST_F(TunnelFixture, PaddingFillsTheLastBlock) {
    // 46 bytes + 2 = 48 (P = 0); 47 + 2 = 49 -> 64 (P = 15).
    for (const Suite& s : {kSuites[0], kSuites[1]}) {
        const EnginePolicy& out = Sa(s, true);
        for (auto [inner, n] : {std::pair<size_t, size_t>{46, 48}, {47, 64}}) {
            PacketRef p = FrameOf(Concat(kEthernet, InnerPacket(inner, false)));
            ASSERT_EQ(Encap(out, false, *p, 1), OK);
            EXPECT_EQ(p->block->length, 42 + 12 + n + ModelIcvLength(s)) << s.what << " " << inner;
        }
    }
}

TEST_F(TunnelFixture, SmallPacketsTravelUncompressedAndTheFrameLimitHolds) {
    const Suite s = kSuites[2];  // md5, no cipher: payload = inner + 30
    const EnginePolicy& out = Sa(s, true);
    PacketRef small = FrameOf(Concat(kEthernet, InnerPacket(100, true)));
    ASSERT_EQ(Encap(out, true, *small, 1), OK);
    EXPECT_EQ(small->block->frame[42 + 1], 0);
    EXPECT_EQ(small->block->frame[42 + 2], 0);
    EXPECT_EQ(small->block->length, 42u + 130u);

    PacketRef fits = FrameOf(Concat(kEthernet, InnerPacket(1428, false)));
    ASSERT_EQ(Encap(out, false, *fits, 2), OK);
    EXPECT_EQ(fits->block->length - 42, 1458u);
    PacketRef over = FrameOf(Concat(kEthernet, InnerPacket(1429, false)));
    const Bytes before = FrameBytes(*over);
    EXPECT_EQ(Encap(out, false, *over, 3), ETHERNET_LONG_PAYLOAD);
    EXPECT_EQ(FrameBytes(*over), before);
}

TEST_F(TunnelFixture, OuterIdentificationSkipsZero) {
    const EnginePolicy& out = Sa(kSuites[2], true);
    ids.store(0xFFFE);
    std::vector<uint16_t> seen;
    for (int i = 0; i < 3; ++i) {
        PacketRef p = FrameOf(Concat(kEthernet, InnerPacket(60, false)));
        ASSERT_EQ(Encap(out, false, *p, 1), OK);
        seen.push_back(static_cast<uint16_t>(p->block->frame[18] << 8 | p->block->frame[19]));
    }
    EXPECT_EQ(seen, (std::vector<uint16_t>{0xFFFF, 1, 2}));
}

// A full-size inner packet that travelled compressed is delivered whole.
TEST_F(TunnelFixture, CompressedFullSizePacketIsDelivered) {
    const Suite s = kSuites[1];
    const EnginePolicy& out = Sa(s, true);
    const EnginePolicy& in = Sa(s, false);
    const Bytes inner = InnerPacket(1500, true);
    PacketRef p = FrameOf(Concat(kEthernet, inner));
    ASSERT_EQ(Encap(out, true, *p, 9), OK);
    ASSERT_EQ(TunnelUncompressedLength(*p), 1500);
    p->block->deviceFlags = platform::kFromNetwork;
    ASSERT_EQ(Decap(in, true, *p), OK);
    EXPECT_EQ(FrameBytes(*p), Concat(kEthernet, inner));
}

// Every malformed or forged frame is refused with its code and left as it came.
TEST_F(TunnelFixture, TamperedFramesAreRefusedWithTheirCodes) {
    const Keys k = TestKeys();
    const Outer o;
    const Suite aes = kSuites[1], plain = kSuites[2];
    const Bytes inner = InnerPacket(80, false);
    struct Case {
        const char* what;
        Suite suite;
        std::function<Bytes()> frame;
        bool compress;
        int code;
    };
    auto withBody = [&](const Suite& s, Bytes body, uint16_t ulen = 0, uint8_t type = 1) {
        return ModelFrame(o, 1, ModelPayload(s, k, kSpi, 5, ulen, body, type));
    };
    auto valid = [&](const Suite& s) { return withBody(s, ModelBody(s, inner)); };
    const Case cases[] = {
        {"ICV's last byte changed", aes,
         [&] {
             Bytes f = valid(aes);
             f.back() ^= 1;
             return f;
         },
         false, AUTHENTICATE_ERR},
        {"ciphertext byte changed", aes,
         [&] {
             Bytes f = valid(aes);
             f[42 + 20] ^= 0x80;
             return f;
         },
         false, AUTHENTICATE_ERR},
        {"type 2", aes, [&] { return withBody(aes, ModelBody(aes, inner), 0, 2); }, false, INVALID_PAYLOAD_TYPE},
        {"next header 5 (cipher)", aes,
         [&] {
             Bytes b = ModelBody(aes, inner);
             b.back() = 5;
             return withBody(aes, b);
         },
         false, INVALID_NEXT_HEADER},
        {"pad length 16 (cipher)", aes,
         [&] {
             Bytes b = ModelBody(aes, inner);
             b[b.size() - 2] = 16;
             return withBody(aes, b);
         },
         false, INVALID_PAD_LEN},
        {"pad length 15 in a single block", aes,
         [&] {
             Bytes b(16, 0);
             b[14] = 15;
             b[15] = 4;
             return withBody(aes, b);
         },
         false, INVALID_PAD_LEN},
        {"pad byte not zero", aes,
         [&] {
             Bytes b = ModelBody(aes, InnerPacket(81, false));  // P = 13
             b[b.size() - 3] = 7;
             return withBody(aes, b);
         },
         false, INVALID_PAD_BYTE_CONTENT},
        {"next header 5 (no cipher)", plain,
         [&] {
             Bytes b = ModelBody(plain, inner);
             b.back() = 5;
             return withBody(plain, b);
         },
         false, INVALID_NEXT_HEADER},
        {"pad byte 1 (no cipher)", plain,
         [&] {
             Bytes b = ModelBody(plain, inner);
             b[b.size() - 2] = 1;
             return withBody(plain, b);
         },
         false, INVALID_PAD_LEN},
        {"payload shorter than header, trailer and ICV", plain,
         [&] { return ModelFrame(o, 1, Bytes(12 + 1 + 16, 1)); }, false, BUFFER_NOT_ENOUGH},
        {"empty payload", plain, [&] { return ModelFrame(o, 1, Bytes{}); }, false, BUFFER_NOT_ENOUGH},
        {"ciphertext not whole blocks", aes,
         [&] {
             Bytes payload = ModelPayload(aes, k, kSpi, 5, 0, ModelBody(aes, inner));
             payload.insert(payload.begin() + 12, 0x55);
             return ModelFrame(o, 1, payload);
         },
         false, BUFFER_NOT_ENOUGH},
        {"ciphertext shorter than a block", aes, [&] { return ModelFrame(o, 1, Bytes(12 + 8 + 20, 1)); }, false,
         BUFFER_NOT_ENOUGH},
        {"outer header with options", aes,
         [&] {
             Bytes f = valid(aes);
             f[14] = 0x46;
             return f;
         },
         false, INVALID_IP_LENGTH},
        {"IPv4 length disagrees with the frame", aes,
         [&] {
             Bytes f = valid(aes);
             f[17] = static_cast<uint8_t>(f[17] + 4);
             return f;
         },
         false, INVALID_IP_LENGTH},
        {"UDP length disagrees", aes,
         [&] {
             Bytes f = valid(aes);
             f[14 + 20 + 5] = static_cast<uint8_t>(f[14 + 20 + 5] - 1);
             return f;
         },
         false, INVALID_UDP_LENGTH},
        {"frame shorter than the headers", aes, [&] { return Bytes(kEthernet.begin(), kEthernet.end()); }, false,
         INVALID_IP_LENGTH},
        {"announced length not what LZO gives", aes, [&] { return withBody(aes, ModelBody(aes, inner), 300); }, true,
         INVALID_PAYLOAD_LENGTH},
        {"announced length above a frame", aes,
         [&] {
             const Bytes big = InnerPacket(1500, true);
             Bytes packed(1700);
             std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
             lzo_uint n = 0;
             lzo1x_1_compress(big.data(), big.size(), packed.data(), &n, work.data());
             packed.resize(n);
             return withBody(aes, ModelBody(aes, packed), 1600);
         },
         true, INVALID_PAYLOAD_LENGTH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EnginePolicy& in = Sa(c.suite, false);
        const Bytes bytes = c.frame();
        PacketRef p = FrameOf(bytes, platform::kFromNetwork);
        EXPECT_EQ(Decap(in, c.compress, *p), c.code);
        EXPECT_EQ(FrameBytes(*p), bytes);
    }
}

TEST_F(TunnelFixture, MissingHandlesAreReported) {
    SaState none;
    PacketRef p = FrameOf(Concat(kEthernet, InnerPacket(60, false)));
    EXPECT_EQ(Encapsulate(none, area, false, *p, 0, ids), INVALID_HASHKEY_HANDLE);
    const EnginePolicy& out = Sa(kSuites[0], true);
    EXPECT_EQ(Encap(out, false, *p, 1), OK);
    EXPECT_EQ(Decapsulate(area, 3, *p, out.sa, false, 0), INVALID_HASHKEY_HANDLE);  // no handle for worker 3
}

TEST(TunnelPacket, InternetChecksumKnownAnswer) {
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum is 220d.
    const uint8_t data[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(InternetChecksum(data, sizeof data), 0x220D);
    const uint8_t odd[] = {0x00, 0x01, 0xF2};
    EXPECT_EQ(InternetChecksum(odd, sizeof odd), ModelChecksum(odd, sizeof odd));
    std::atomic<uint16_t> ids{0};
    uint8_t h[20];
    EXPECT_EQ(BuildOuterHeaders(65535 - 20, 1, 2, ids, h), OK);
    EXPECT_EQ(BuildOuterHeaders(65535 - 19, 1, 2, ids, h), INVALID_IP_LENGTH);
}

TEST(TunnelPacket, IsTunnelPacketLooksAtTheEnginePortByDirection) {
    const Outer o;
    Bytes frame = ModelFrame(o, 1, Bytes{1, 0, 0, 0});
    PacketDescriptor d{};
    PacketRef out = FrameOf(frame, platform::kFromStack);
    ASSERT_TRUE(CheckAndFill(d, *out));
    EXPECT_TRUE(IsTunnelPacket(*out, d, htons(999)));
    EXPECT_FALSE(IsTunnelPacket(*out, d, htons(998)));
    frame[42] = 2;
    PacketRef other = FrameOf(frame, platform::kFromStack);
    ASSERT_TRUE(CheckAndFill(d, *other));
    EXPECT_FALSE(IsTunnelPacket(*other, d, htons(999)));
}

// --- Replay window -----------------------------------------------------------------

TEST(ReplayWindow, SequencesOfTheInboundStage) {
    struct Case {
        const char* what;
        std::vector<uint32_t> accepted;  // recorded first
        uint32_t next;
        bool pass;
    };
    const Case cases[] = {
        {"98, 99, 100, then 99", {98, 99, 100}, 99, false},
        {"100, then 99", {100}, 99, true},
        {"100, 99, then 99", {100, 99}, 99, false},
        {"after 100, 36 (d = -64)", {100}, 36, false},
        {"after 100, 37 (d = -63)", {100}, 37, true},
        {"a repeated 100", {100}, 100, false},
        {"the first packet", {}, 1, true},
        {"a jump of 64 forgets the window", {1, 2, 3}, 67, true},
        {"after a jump of 64, 3 is too old", {1, 2, 3, 67}, 3, false},
        {"after a jump of 63, 4 was seen", {4, 67}, 4, false},
        {"after a jump of 63, 5 was not", {4, 67}, 5, true},
        {"across the 32-bit wrap", {0xFFFFFFF0u}, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EnginePolicy p;
        for (uint32_t s : c.accepted) ASSERT_TRUE(ReplayWindowUpdate(p, s));
        EXPECT_EQ(ReplayCheck(p, c.next), c.pass);
        EXPECT_EQ(ReplayWindowUpdate(p, c.next), c.pass);
        EXPECT_FALSE(ReplayCheck(p, c.next));  // whatever happened, it is now seen or too old
    }
}

TEST(ReplayWindow, OfTwoWorkersWithOneNumberOnlyOneRecordsIt) {
    EnginePolicy p;
    constexpr int kThreads = 4;
    constexpr uint32_t kCount = 2000;
    std::vector<std::atomic<int>> accepted(kCount + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (uint32_t s = 1; s <= kCount; ++s)
                if (ReplayCheck(p, s) && ReplayWindowUpdate(p, s)) accepted[s].fetch_add(1);
        });
    for (auto& t : threads) t.join();
    // A number may be refused as too old when another worker ran far ahead,
    // but none is ever accepted twice, and the last one always once.
    for (uint32_t s = 1; s <= kCount; ++s) ASSERT_LE(accepted[s].load(), 1) << s;
    EXPECT_EQ(accepted[kCount].load(), 1);
}

// The packet path claims a number before opening the packet and records it
// after: a worker that fell behind still has its packet accepted, once.
TEST(ReplayWindow, AClaimedNumberIsAcceptedOnceEvenWhenItFellBehind) {
    EnginePolicy p;
    ASSERT_TRUE(ReplayClaim(p, 5));
    EXPECT_FALSE(ReplayClaim(p, 5)) << "a copy while the first is being opened";
    for (uint32_t s = 6; s <= 100; ++s) ASSERT_TRUE(ReplayClaim(p, s) && ReplayCommit(p, s));
    EXPECT_TRUE(ReplayCommit(p, 5)) << "64 later packets overtook it";
    EXPECT_FALSE(ReplayClaim(p, 5));
    EXPECT_FALSE(ReplayCommit(p, 5)) << "recorded without a claim, and too old";
    EXPECT_FALSE(ReplayCommit(p, 20)) << "never claimed and too old";

    // Within the window: the bit is set, a copy is refused after the commit.
    EnginePolicy q;
    ASSERT_TRUE(ReplayClaim(q, 50));
    ASSERT_TRUE(ReplayClaim(q, 60) && ReplayCommit(q, 60));
    EXPECT_TRUE(ReplayCommit(q, 50));
    EXPECT_FALSE(ReplayClaim(q, 50));
    EXPECT_FALSE(ReplayCheck(q, 50));

    // A released claim (the packet was dropped) leaves the number open.
    ASSERT_TRUE(ReplayClaim(q, 55));
    ReplayRelease(q, 55);
    EXPECT_TRUE(ReplayClaim(q, 55));
    ReplayRelease(q, 55);
    // A released number that then falls behind is too old, as without claims.
    for (uint32_t s = 61; s <= 130; ++s) ASSERT_TRUE(ReplayClaim(q, s) && ReplayCommit(q, s));
    EXPECT_FALSE(ReplayCommit(q, 55));

    // More numbers open than marks: the extra one is recorded strictly.
    EnginePolicy r;
    for (uint32_t s = 1; s <= EnginePolicy::kReplayOpening + 1; ++s) ASSERT_TRUE(ReplayClaim(r, s));
    for (uint32_t s = 1; s <= EnginePolicy::kReplayOpening; ++s) ASSERT_TRUE(ReplayCommit(r, s));
    EXPECT_TRUE(ReplayCommit(r, EnginePolicy::kReplayOpening + 1));
}

// Workers open packets of one association, every number arriving twice, and
// sometimes stall as a preempted worker does. As on the packet path, they
// claim in arrival order (the queue's turnstile) and commit in any order:
// every number is accepted exactly once, however far behind the stalled
// ones fell.
TEST(ReplayWindow, ClaimsAcceptEveryNumberOnceAcrossStalledWorkers) {
    EnginePolicy p;
    constexpr int kThreads = 4;
    constexpr uint32_t kCount = 6000;
    std::vector<std::atomic<int>> accepted(kCount + 1);
    std::mutex queueLock;
    Turnstile turnstile;
    turnstile.setStall(std::chrono::microseconds(0));  // strict, however loaded the machine
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (;;) {
                uint32_t ticket;
                {
                    std::lock_guard g(queueLock);
                    ticket = turnstile.issue();
                }
                TurnScope turn(turnstile, ticket);
                if (ticket >= 2 * kCount) return;
                // Each number is taken twice, one after the other: a copy.
                const uint32_t s = ticket / 2 + 1;
                TurnScope::awaitTurn();
                const bool claimed = ReplayClaim(p, s);
                TurnScope::passTurn();
                if (!claimed) continue;
                if ((s * 7 + uint32_t(t)) % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
                if (ReplayCommit(p, s)) accepted[s].fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    for (uint32_t s = 1; s <= kCount; ++s) ASSERT_EQ(accepted[s].load(), 1) << s;
    EXPECT_EQ(p.replayOpeningCount, 0u);
}

}  // namespace
}  // namespace corvan::service
