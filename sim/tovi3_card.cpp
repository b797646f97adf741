#include "sim/tovi3_card.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crypto/vesk2_core.h"
#include "platform/byte_order.h"

namespace corvan::sim {

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sw(uint16_t status) {
    return {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
}

Bytes withSw(Bytes data, uint16_t status) {
    data.push_back(static_cast<uint8_t>(status >> 8));
    data.push_back(static_cast<uint8_t>(status));
    return data;
}

// CRC-32 bit by bit (reflected 0xEDB88320, register from all ones, no final
// inversion), written apart from the host's table-driven code.
uint32_t cardCrc(const uint8_t* p, size_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int b = 0; b < 8; ++b) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    }
    return r;
}

// A parsed command APDU.
struct Command {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::span<const uint8_t> data;
    size_t le = 0;
    bool ok = false;
};

Command parse(std::span<const uint8_t> a) {
    Command c;
    if (a.size() < 4) return c;
    c.cla = a[0];
    c.ins = a[1];
    c.p1 = a[2];
    c.p2 = a[3];
    const size_t n = a.size();
    if (n == 4) {
        c.ok = true;
    } else if (n == 5) {
        c.le = a[4] == 0 ? 256 : a[4];
        c.ok = true;
    } else if (a[4] != 0) {
        const size_t lc = a[4];
        if (n == 5 + lc || n == 6 + lc) {
            c.data = a.subspan(5, lc);
            if (n == 6 + lc) c.le = a[5 + lc] == 0 ? 256 : a[5 + lc];
            c.ok = true;
        }
    } else if (n == 7) {
        c.le = static_cast<size_t>(a[5]) << 8 | a[6];
        if (c.le == 0) c.le = 65536;
        c.ok = true;
    } else if (n > 7) {
        const size_t lc = static_cast<size_t>(a[5]) << 8 | a[6];
        if (lc != 0 && (n == 7 + lc || n == 9 + lc)) {
            c.data = a.subspan(7, lc);
            if (n == 9 + lc) c.le = static_cast<size_t>(a[7 + lc]) << 8 | a[8 + lc];
            c.ok = true;
        }
    }
    return c;
}

// --- the card's ciphers: block primitives with its own chaining ---------------

OSSL_LIB_CTX* cardCipherContext() {
    static std::once_flag once;
    static OSSL_LIB_CTX* ctx = nullptr;
    std::call_once(once, [] {
        ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) return;
        OSSL_PROVIDER_load(ctx, "default");
        OSSL_PROVIDER_load(ctx, "legacy");
    });
    return ctx;
}

enum class Prim { None, Des, TripleDes, Aes128, Aes192, Aes256, Vesk2 };

size_t blockOf(Prim p) {
    return p == Prim::Des || p == Prim::TripleDes ? 8 : 16;
}

size_t keyOf(Prim p) {
    switch (p) {
        case Prim::Des:
            return 8;
        case Prim::TripleDes:
            return 24;
        case Prim::Aes128:
            return 16;
        case Prim::Aes192:
            return 24;
        case Prim::Aes256:
            return 32;
        case Prim::Vesk2:
            return 32;
        default:
            return 0;
    }
}

// Secure-messaging algorithm ids.
Prim smPrim(uint8_t id) {
    switch (id) {
        case 20:
            return Prim::Des;
        case 36:
            return Prim::TripleDes;
        case 52:
            return Prim::Aes128;
        case 53:
            return Prim::Aes192;
        case 54:
            return Prim::Aes256;
        case 68:
            return Prim::Vesk2;
        default:
            return Prim::None;
    }
}

// Block-operation algorithm ids: the family in the high bits, 0x04 = CBC with an IV.
Prim psoPrim(uint8_t id) {
    switch (id & ~0x04) {
        case 0x10:
            return Prim::Des;
        case 0x20:
            return Prim::TripleDes;
        case 0x30:
            return Prim::Aes128;
        case 0x31:
            return Prim::Aes192;
        case 0x32:
            return Prim::Aes256;
        case 0x40:
            return Prim::Vesk2;
        default:
            return Prim::None;
    }
}

// ECB blocks, then CBC chaining done here when an IV is given.
bool cardCipher(Prim p, bool encrypt, const uint8_t* key, uint8_t* data, size_t n, const uint8_t* iv) {
    const size_t b = blockOf(p);
    if (p == Prim::None || n % b != 0) return false;
    crypto::Vesk2Schedule* vs = nullptr;
    EVP_CIPHER* cipher = nullptr;
    EVP_CIPHER_CTX* ctx = nullptr;
    bool ok = true;
    if (p == Prim::Vesk2) {
        ok = crypto::vesk2_alloc(&vs) == 0 && crypto::vesk2_set_key(vs, key, 32) == 0;
    } else {
        const char* name = p == Prim::Des         ? "DES-ECB"
                           : p == Prim::TripleDes ? "DES-EDE3-ECB"
                           : p == Prim::Aes128    ? "AES-128-ECB"
                           : p == Prim::Aes192    ? "AES-192-ECB"
                                                  : "AES-256-ECB";
        cipher = EVP_CIPHER_fetch(cardCipherContext(), name, nullptr);
        ctx = EVP_CIPHER_CTX_new();
        ok = cipher != nullptr && ctx != nullptr &&
             EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
             EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    }
    uint8_t chain[16] = {};
    if (iv != nullptr) std::memcpy(chain, iv, b);
    for (size_t off = 0; ok && off < n; off += b) {
        uint8_t in[16], out[16];
        std::memcpy(in, data + off, b);
        if (encrypt && iv != nullptr) {
            for (size_t i = 0; i < b; ++i) in[i] ^= chain[i];
        }
        if (p == Prim::Vesk2) {
            ok = (encrypt ? crypto::vesk2_encrypt_block(vs, in, out)
                          : crypto::vesk2_decrypt_block(vs, in, out)) == 0;
        } else {
            int len = 0;
            ok = EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(b)) == 1 &&
                 static_cast<size_t>(len) == b;
        }
        if (!ok) break;
        if (iv != nullptr) {
            if (encrypt) {
                std::memcpy(chain, out, b);
            } else {
                for (size_t i = 0; i < b; ++i) out[i] ^= chain[i];
                std::memcpy(chain, data + off, b);
            }
        }
        std::memcpy(data + off, out, b);
    }
    crypto::vesk2_free(vs);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok;
}

bool smCipher(uint8_t id, bool encrypt, const uint8_t* key, uint8_t* data, size_t n) {
    static const uint8_t zero[16] = {};
    return cardCipher(smPrim(id), encrypt, key, data, n, zero);
}

Bytes random(size_t n) {
    Bytes out(n);
    if (n != 0) RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

Bytes textBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

bool protectedCommand(uint8_t ins) {
    switch (ins) {
        case 0xB0:
        case 0xD6:
        case 0xB2:
        case 0xDC:
        case 0x20:
        case 0x24:
        case 0x2C:
        case 0x2A:
        case 0x08:
            return true;
        default:
            return false;
    }
}

constexpr uint16_t kFidMf = 0x3F00;

Bytes fid(uint16_t f) {
    return {static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)};
}

Bytes join(const Bytes& a, uint16_t f) {
    Bytes r = a;
    r.push_back(static_cast<uint8_t>(f >> 8));
    r.push_back(static_cast<uint8_t>(f));
    return r;
}

}  // namespace

// --- profile ---------------------------------------------------------------------

Tovi3CardProfile::Tovi3CardProfile() {
    serial = {0x54, 0x33, 0x00, 0x10, 0x20, 0x30, 0x40, 0x01};
    for (size_t i = 0; i < smKey.size(); ++i) smKey[i] = static_cast<uint8_t>(0xA0 + i);
    const char id[] = "T3SIMID1";
    std::memcpy(identification.data(), id, 8);
    const char factory[] = "prairie";
    std::memcpy(factoryValue.data(), factory, 8);  // seven letters and the zero byte
}

std::vector<uint8_t> Tovi3CardProfile::encode() const {
    Bytes out(serial.begin(), serial.end());
    out.push_back(static_cast<uint8_t>((shortLayout ? 1 : 0) | (requireSm ? 2 : 0)));
    out.insert(out.end(), smKey.begin(), smKey.end());
    out.insert(out.end(), identification.begin(), identification.end());
    out.insert(out.end(), factoryValue.begin(), factoryValue.end());
    for (const std::string* s : {&topPin, &pin1, &masterPin, &userPin, &userPuk}) {
        out.push_back(static_cast<uint8_t>(s->size()));
        out.insert(out.end(), s->begin(), s->end());
    }
    return out;
}

std::optional<Tovi3CardProfile> Tovi3CardProfile::decode(std::span<const uint8_t> b) {
    Tovi3CardProfile p;
    if (b.size() < 8) return std::nullopt;
    std::copy_n(b.begin(), 8, p.serial.begin());
    if (b.size() == 8) return p;
    size_t at = 8;
    if (b.size() < at + 1 + 32 + 8 + 8) return std::nullopt;
    p.shortLayout = (b[at] & 1) != 0;
    p.requireSm = (b[at] & 2) != 0;
    ++at;
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 32, p.smKey.begin());
    at += 32;
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 8, p.identification.begin());
    at += 8;
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), 8, p.factoryValue.begin());
    at += 8;
    for (std::string* s : {&p.topPin, &p.pin1, &p.masterPin, &p.userPin, &p.userPuk}) {
        if (at >= b.size() || at + 1 + b[at] > b.size()) return std::nullopt;
        s->assign(b.begin() + static_cast<ptrdiff_t>(at + 1),
                  b.begin() + static_cast<ptrdiff_t>(at + 1 + b[at]));
        at += 1u + b[at];
    }
    if (at != b.size()) return std::nullopt;
    return p;
}

// --- card ------------------------------------------------------------------------

Tovi3Card::Tovi3Card(const Tovi3CardProfile& profile) : profile_(profile) {
    nodes_[{}] = Node{Kind::Df, {}, {}};
    const Bytes l0 = fid(0x3F01);
    const Bytes l1 = join(l0, 0x3F02);
    const Bytes l2 = join(l1, 0x3F03);
    const Bytes l3 = profile.shortLayout ? join(l1, 0x3F04) : join(l2, 0x3F04);
    std::vector<Bytes> levels = {l0, l1};
    if (!profile.shortLayout) levels.push_back(l2);
    levels.push_back(l3);
    for (const Bytes& df : levels) {
        nodes_[df] = Node{Kind::Df, {}, {}};
        nodes_[join(df, 0xFFF0)] = Node{Kind::PinObject, {}, {}};
        nodes_[join(df, 0xFFF1)] = Node{Kind::PinChange, {}, {}};
        nodes_[join(df, 0xFFF2)] = Node{Kind::SmKey, {}, {}};
        if (df == l0) continue;
        for (uint16_t f = 0xF001; f <= 0xF003; ++f) {
            Node keys{Kind::KeyFile, {}, {}};
            for (uint8_t r = 1; r <= kTovi3CardKeyRecords; ++r) keys.records[r] = Bytes(64, 0);
            nodes_[join(df, f)] = keys;
        }
        for (uint16_t f = 0xF201; f <= 0xF203; ++f)
            nodes_[join(df, f)] = Node{Kind::Binary, Bytes(kTovi3CardFileSize, 0), {}};
        Node info{Kind::Record, {}, {}};
        const uint8_t depth = static_cast<uint8_t>(df.size() / 2);
        info.records[4] = {depth, 0x10, static_cast<uint8_t>(0x20 + depth), 0x00, 0x00, 0x80};
        nodes_[join(df, 0x0001)] = info;
    }
    const Bytes user = fid(0x5015);
    nodes_[user] = Node{Kind::Df, {}, {}};
    nodes_[join(user, 0xFFF0)] = Node{Kind::PinObject, {}, {}};
    nodes_[join(user, 0xFFF1)] = Node{Kind::PinChange, {}, {}};

    pins_[l0] = Pin{textBytes(profile.topPin), textBytes(profile.topPin)};
    pins_[l1] = Pin{textBytes(profile.pin1), textBytes(profile.pin1)};
    if (!profile.shortLayout) pins_[l2] = Pin{textBytes(profile.masterPin), textBytes(profile.masterPin)};
    Pin deepest{Bytes(profile.factoryValue.begin(), profile.factoryValue.end()), {}};
    deepest.limited = false;
    pins_[l3] = deepest;
    pins_[user] = Pin{textBytes(profile.userPin), textBytes(profile.userPuk)};
    sessions_[0].open = true;
}

Tovi3Card::~Tovi3Card() {
    OPENSSL_cleanse(profile_.smKey.data(), profile_.smKey.size());
    for (auto& s : sessions_) OPENSSL_cleanse(s.sessionKey.data(), s.sessionKey.size());
}

void Tovi3Card::dropChannels() {
    for (size_t n = 1; n < sessions_.size(); ++n) sessions_[n] = Session{};
}

std::vector<uint8_t> Tovi3Card::parent(const std::vector<uint8_t>& path) {
    return path.size() >= 2 ? Bytes(path.begin(), path.end() - 2) : Bytes{};
}

Tovi3Card::Pin* Tovi3Card::pinOf(const std::vector<uint8_t>& dfPath) {
    auto it = pins_.find(dfPath);
    return it == pins_.end() ? nullptr : &it->second;
}

bool Tovi3Card::verifiedUser(const Session& s) const {
    const Bytes user = fid(0x5015);
    return std::find(s.verified.begin(), s.verified.end(), user) != s.verified.end();
}

std::vector<uint8_t> Tovi3Card::fcpOf(const std::vector<uint8_t>& path, const Node& node) const {
    Bytes body = {0x82, 0x01, static_cast<uint8_t>(node.kind == Kind::Df ? 0x38 : 0x01), 0x83, 0x02};
    const uint16_t f =
        path.empty() ? kFidMf : static_cast<uint16_t>(path[path.size() - 2] << 8 | path.back());
    body.push_back(static_cast<uint8_t>(f >> 8));
    body.push_back(static_cast<uint8_t>(f));
    if (node.kind == Kind::Binary) {
        body.insert(body.end(), {0x80, 0x02, static_cast<uint8_t>(node.data.size() >> 8),
                                 static_cast<uint8_t>(node.data.size())});
    }
    if (path.empty() && !label_.empty()) {
        body.push_back(0x84);
        body.push_back(static_cast<uint8_t>(label_.size()));
        body.insert(body.end(), label_.begin(), label_.end());
    }
    Bytes fcp(2 + body.size());
    fcp[0] = 0x62;
    fcp[1] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), fcp.begin() + 2);
    return fcp;
}

std::vector<uint8_t> Tovi3Card::select(Session& s, const std::vector<uint8_t>& path) {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return sw(0x6A82);
    if (it->second.kind == Kind::Df) {
        s.currentDf = path;
        s.currentEf.clear();
    } else {
        s.currentDf = parent(path);
        s.currentEf = path;
    }
    s.fcp = fcpOf(path, it->second);
    return sw(static_cast<uint16_t>(0x6100 | s.fcp.size()));
}

std::vector<uint8_t> Tovi3Card::respond(std::span<const uint8_t> a) {
    if (a.size() < 4) return sw(0x6700);
    const uint8_t cla = a[0];
    if (cla == 0x00 && a[1] == 0x70) {  // MANAGE CHANNEL: never wrapped
        if (a[2] == 0x00) {
            for (size_t n = 1; n < sessions_.size(); ++n) {
                if (!sessions_[n].open) {
                    sessions_[n] = Session{};
                    sessions_[n].open = true;
                    return {static_cast<uint8_t>(n), 0x90, 0x00};
                }
            }
            return sw(0x6A81);
        }
        if (a[2] == 0x80 && a[3] > 0 && a[3] < sessions_.size()) {
            sessions_[a[3]] = Session{};
            return sw(0x9000);
        }
        return sw(0x6A86);
    }
    const bool high = (cla & 0x40) != 0;
    const size_t channel = high ? 4u + (cla & 0x0F) : (cla & 0x03u);
    const bool smBit = high ? (cla & 0x20) != 0 : (cla & 0x08) != 0;
    if (channel >= sessions_.size() || !sessions_[channel].open) return sw(0x6881);
    Session& s = sessions_[channel];
    const bool protectResponse = s.responsesProtected;  // the state before this command
    Bytes response;
    if (smBit) {
        if (!s.authenticated || !s.commandsProtected) return sw(0x6882);
        bool ok = false;
        Bytes inner = unwrapCommand(s, a, ok);
        if (!ok) {
            ++wrappedRefused_;
            return sw(0x6988);
        }
        ++wrappedAccepted_;
        lastUnwrapped_ = inner;
        response = dispatch(s, static_cast<int>(channel), inner, true);
        OPENSSL_cleanse(inner.data(), inner.size());
    } else {
        response = dispatch(s, static_cast<int>(channel), a, false);
    }
    if (protectResponse && s.authenticated) return wrapResponse(s, response);
    return response;
}

std::vector<uint8_t> Tovi3Card::unwrapCommand(Session& s, std::span<const uint8_t> a, bool& ok) {
    ok = false;
    const Command c = parse(a);
    if (!c.ok || c.ins != 0 || c.p1 != 0 || c.p2 != 0 || c.data.empty() || c.le == 0) return {};
    const Prim p = smPrim(s.algorithm);
    if (p == Prim::None || c.data.size() % blockOf(p) != 0) return {};
    Bytes block(c.data.begin(), c.data.end());
    if (!smCipher(s.algorithm, false, s.sessionKey.data(), block.data(), block.size())) return {};
    size_t end = block.size();
    while (end > 0 && block[end - 1] == 0) --end;
    if (end <= 8 || block[end - 1] != 0x80) return {};
    Bytes inner(block.begin() + 8, block.begin() + static_cast<ptrdiff_t>(end - 1));
    const bool crcOk = cardCrc(inner.data(), inner.size()) == platform::loadLe32(block.data());
    const bool counterOk = platform::loadLe32(block.data() + 4) == s.counter;
    OPENSSL_cleanse(block.data(), block.size());
    if (!crcOk || !counterOk || inner.empty() || inner[0] != a[0]) return {};
    // A real card takes only what the host's wrap makes: a plain command of
    // exact length, padded to the least whole number of blocks, and an
    // expected length of its own expected length plus 11, rounded up.
    const Command plain = parse(inner);
    const size_t b = blockOf(p);
    auto roundUp = [b](size_t n) { return (n + b - 1) / b * b; };
    if (!plain.ok || c.data.size() != roundUp(inner.size() + 9) || c.le != roundUp(plain.le + 11)) {
        OPENSSL_cleanse(inner.data(), inner.size());
        return {};
    }
    ++s.counter;
    ok = true;
    return inner;
}

std::vector<uint8_t> Tovi3Card::protectResponse(uint8_t algorithm, const std::array<uint8_t, 32>& sessionKey,
                                                uint32_t counter, const std::vector<uint8_t>& inner) {
    const Prim p = smPrim(algorithm);
    if (p == Prim::None) return {};
    const size_t b = blockOf(p);
    const size_t length = (inner.size() + 9 + b - 1) / b * b;
    Bytes block(length, 0);
    platform::storeLe32(block.data(), cardCrc(inner.data(), inner.size()));
    platform::storeLe32(block.data() + 4, counter);
    std::copy(inner.begin(), inner.end(), block.begin() + 8);
    block[8 + inner.size()] = 0x80;
    if (!smCipher(algorithm, true, sessionKey.data(), block.data(), block.size())) return {};
    return withSw(std::move(block), 0x9000);
}

std::vector<uint8_t> Tovi3Card::wrapResponse(Session& s, const std::vector<uint8_t>& inner) {
    Bytes out = protectResponse(s.algorithm, s.sessionKey, s.counter, inner);
    if (out.empty()) return sw(0x6F00);
    if (tamper_) {
        out[3] ^= 0x01;
        tamper_ = false;
    }
    return out;
}

std::vector<uint8_t> Tovi3Card::externalAuthenticate(Session& s, uint8_t algorithm,
                                                     std::span<const uint8_t> data) {
    const Prim p = smPrim(algorithm);
    if (p == Prim::None || keyOf(p) > profile_.smKey.size()) return sw(0x6A86);
    if (data.size() != 64) return sw(0x6700);
    if (!s.challenge) return sw(0x6985);
    const std::array<uint8_t, 8> challenge = *s.challenge;
    s.challenge.reset();  // one authentication per challenge
    uint8_t host[64];
    std::memcpy(host, data.data(), 64);
    if (!smCipher(algorithm, false, profile_.smKey.data(), host, 64)) return sw(0x6F00);
    // The host proves the key by the constant, this card's challenge and serial.
    const bool hostKnowsKey = CRYPTO_memcmp(host + 8, profile_.identification.data(), 8) == 0 &&
                              CRYPTO_memcmp(host + 16, challenge.data(), 8) == 0 &&
                              CRYPTO_memcmp(host + 24, profile_.serial.data(), 8) == 0;
    const Bytes mine = random(32);
    uint8_t answer[64];
    const Bytes filler = random(16);
    std::memcpy(answer, filler.data(), 16);
    std::memcpy(answer + 16, host, 8);  // the host's time, echoed
    std::memcpy(answer + 24, profile_.identification.data(), 8);
    std::memcpy(answer + 32, mine.data(), 32);
    s.authenticated = false;
    s.commandsProtected = false;
    s.responsesProtected = false;
    if (hostKnowsKey) {
        uint8_t secret[33];
        for (int i = 0; i < 32; ++i) secret[i] = static_cast<uint8_t>(mine[i] ^ host[32 + i]);
        uint8_t keys[128];
        for (int i = 1; i <= 8; ++i) {
            secret[32] = static_cast<uint8_t>(i);
            unsigned int len = 0;
            EVP_Digest(secret, sizeof secret, keys + 16 * (i - 1), &len, EVP_md5(), nullptr);
        }
        std::memcpy(s.sessionKey.data(), keys, 32);
        s.algorithm = algorithm;
        s.counter = platform::loadLe32(challenge.data() + 4) ^ platform::loadLe32(host + 4);
        s.authenticated = true;
        OPENSSL_cleanse(secret, sizeof secret);
        OPENSSL_cleanse(keys, sizeof keys);
    }
    OPENSSL_cleanse(host, sizeof host);
    if (!smCipher(algorithm, true, profile_.smKey.data(), answer, 64)) return sw(0x6F00);
    return withSw(Bytes(answer, answer + 64), 0x9000);
}

std::vector<uint8_t> Tovi3Card::pso(Session& s, bool encipher, std::span<const uint8_t> data) {
    if (s.seAlgorithm == 0) return sw(0x6985);
    const Prim p = psoPrim(s.seAlgorithm);
    if (p == Prim::None) return sw(0x6A81);
    auto it = nodes_.find(join(s.currentDf, s.seKeyFile));
    if (it == nodes_.end() || it->second.kind != Kind::KeyFile) return sw(0x6A88);
    auto rec = it->second.records.find(s.seKeyReference);
    if (rec == it->second.records.end()) return sw(0x6A88);
    const bool cbc = (s.seAlgorithm & 0x04) != 0;
    if (cbc && s.seIv.size() != blockOf(p)) return sw(0x6A80);
    if (data.empty() || data.size() % blockOf(p) != 0) return sw(0x6700);
    Bytes out(data.begin(), data.end());
    if (!cardCipher(p, encipher, rec->second.data(), out.data(), out.size(), cbc ? s.seIv.data() : nullptr)) {
        return sw(0x6F00);
    }
    return withSw(std::move(out), 0x9000);
}

std::vector<uint8_t> Tovi3Card::dispatch(Session& s, int channel, std::span<const uint8_t> apdu,
                                         bool wrapped) {
    const Command c = parse(apdu);
    if (!c.ok) return sw(0x6700);
    const bool proprietary = (c.cla & 0x80) != 0;
    if (profile_.requireSm && !wrapped && protectedCommand(c.ins)) {
        ++plainRefused_;
        return sw(0x6982);
    }
    auto currentNode = [&]() -> Node* {
        if (s.currentEf.empty()) return nullptr;
        auto it = nodes_.find(s.currentEf);
        return it == nodes_.end() ? nullptr : &it->second;
    };
    auto efFid = [&]() -> uint16_t {
        return s.currentEf.size() < 2
                   ? 0
                   : static_cast<uint16_t>(s.currentEf[s.currentEf.size() - 2] << 8 | s.currentEf.back());
    };
    switch (c.ins) {
        case 0xA4: {  // SELECT
            if (proprietary) return sw(0x6E00);
            if (c.p1 == 0x08 && c.p2 == 0x04) {
                if (c.data.size() < 2 || c.data.size() % 2 != 0) return sw(0x6A80);
                return select(s, Bytes(c.data.begin(), c.data.end()));
            }
            if (c.p1 == 0x00 && c.p2 == 0x04 && c.data.empty()) return select(s, {});
            return sw(0x6A86);
        }
        case 0xC0: {  // GET RESPONSE
            if (s.fcp.empty()) return sw(0x6985);
            const size_t n = std::min(c.le == 0 ? s.fcp.size() : c.le, s.fcp.size());
            return withSw(Bytes(s.fcp.begin(), s.fcp.begin() + static_cast<ptrdiff_t>(n)), 0x9000);
        }
        case 0xB0:
        case 0xD6: {  // READ BINARY, UPDATE BINARY
            if (proprietary) return sw(0x6E00);
            Node* n = currentNode();
            if (n == nullptr || n->kind != Kind::Binary) return sw(0x6986);
            if (efFid() == 0xF201 && !verifiedUser(s)) return sw(0x6982);
            const size_t offset = static_cast<size_t>(c.p1 & 0x7F) << 8 | c.p2;
            if (c.ins == 0xB0) {
                if (c.le == 0 || offset + c.le > n->data.size()) return sw(0x6B00);
                return withSw(Bytes(n->data.begin() + static_cast<ptrdiff_t>(offset),
                                    n->data.begin() + static_cast<ptrdiff_t>(offset + c.le)),
                              0x9000);
            }
            if (c.data.empty() || offset + c.data.size() > n->data.size()) return sw(0x6B00);
            std::copy(c.data.begin(), c.data.end(), n->data.begin() + static_cast<ptrdiff_t>(offset));
            return sw(0x9000);
        }
        case 0xB2: {  // READ RECORD
            Node* n = currentNode();
            if (n == nullptr || n->kind != Kind::Record) return sw(0x6986);
            if (c.p2 != 0x04) return sw(0x6A86);
            auto r = n->records.find(c.p1);
            if (r == n->records.end()) return sw(0x6A83);
            const size_t len = std::min(c.le, r->second.size());
            return withSw(Bytes(r->second.begin(), r->second.begin() + static_cast<ptrdiff_t>(len)), 0x9000);
        }
        case 0xDC: {  // UPDATE RECORD
            Node* n = currentNode();
            if (n == nullptr || n->kind != Kind::KeyFile) return sw(0x6986);
            if (!verifiedUser(s)) return sw(0x6982);
            if (c.p2 != 0x04) return sw(0x6A86);
            auto r = n->records.find(c.p1);
            if (r == n->records.end()) return sw(0x6A83);
            if (c.data.size() != r->second.size()) return sw(0x6700);
            r->second.assign(c.data.begin(), c.data.end());
            return sw(0x9000);
        }
        case 0x20: {  // VERIFY
            Node* n = currentNode();
            if (n == nullptr || n->kind != Kind::PinObject || c.p2 != 0x81) return sw(0x6986);
            Pin* pin = pinOf(s.currentDf);
            if (pin == nullptr) return sw(0x6A88);
            if (pin->limited && pin->tries == 0) return sw(0x6983);
            if (Bytes(c.data.begin(), c.data.end()) != pin->value) {
                if (!pin->limited) return sw(0x6300);
                --pin->tries;
                return sw(pin->tries == 0 ? 0x6983 : static_cast<uint16_t>(0x63C0 | pin->tries));
            }
            pin->tries = kTovi3CardPinTries;
            if (std::find(s.verified.begin(), s.verified.end(), s.currentDf) == s.verified.end()) {
                s.verified.push_back(s.currentDf);
            }
            return sw(0x9000);
        }
        case 0x24:
        case 0x2C: {  // CHANGE REFERENCE DATA, RESET RETRY COUNTER
            Node* n = currentNode();
            if (n == nullptr || n->kind != Kind::PinChange || c.p2 != 0x81) return sw(0x6986);
            if (c.ins == 0x2C && proprietary) return sw(0x6E00);
            Pin* pin = pinOf(s.currentDf);
            if (pin == nullptr) return sw(0x6A88);
            std::vector<Bytes> fields;
            for (size_t at = 0; at < c.data.size();) {
                if (c.data[at] != 0x5E || at + 2 > c.data.size() || at + 2 + c.data[at + 1] > c.data.size()) {
                    return sw(0x6A80);
                }
                fields.emplace_back(c.data.begin() + static_cast<ptrdiff_t>(at + 2),
                                    c.data.begin() + static_cast<ptrdiff_t>(at + 2 + c.data[at + 1]));
                at += 2u + c.data[at + 1];
            }
            const bool reset = c.ins == 0x2C;
            const size_t want = reset ? (c.p1 == 0x00 ? 2 : 1) : 2;
            if (fields.size() != want || (reset && c.p1 > 1)) return sw(0x6A80);
            // The old value is the PIN, or the PUK for the proprietary change and the reset.
            const bool usesPuk = reset || proprietary;
            Bytes& reference = usesPuk ? pin->puk : pin->value;
            int& tries = usesPuk ? pin->pukTries : pin->tries;
            if (pin->limited && tries == 0) return sw(0x6983);
            if (fields[0] != reference) {
                if (!pin->limited) return sw(0x6300);
                --tries;
                return sw(tries == 0 ? 0x6983 : static_cast<uint16_t>(0x63C0 | tries));
            }
            tries = kTovi3CardPinTries;
            if (reset) {
                pin->tries = kTovi3CardPinTries;
                if (fields.size() == 2) pin->value = fields[1];
            } else {
                reference = fields[1];
            }
            return sw(0x9000);
        }
        case 0x22: {  // MANAGE SECURITY ENVIRONMENT
            if (c.p1 == 0x01 && c.p2 == 0xB8) {
                if (c.data.size() < 2 || c.data[0] != 0xB8 || c.data[1] + 2u != c.data.size())
                    return sw(0x6A80);
                uint8_t alg = 0, ref = 0;
                uint16_t file = 0;
                Bytes iv;
                for (size_t at = 2; at < c.data.size();) {
                    if (at + 2 > c.data.size() || at + 2 + c.data[at + 1] > c.data.size()) return sw(0x6A80);
                    const uint8_t tag = c.data[at], len = c.data[at + 1];
                    const uint8_t* v = c.data.data() + at + 2;
                    if (tag == 0x80 && len == 1) alg = v[0];
                    if (tag == 0x83 && len == 1) ref = v[0];
                    if (tag == 0x81 && len == 2) file = static_cast<uint16_t>(v[0] << 8 | v[1]);
                    if (tag == 0x87) iv.assign(v, v + len);
                    at += 2u + len;
                }
                if (alg == 0 || ref == 0 || file == 0) return sw(0x6A80);
                s.seAlgorithm = alg;
                s.seKeyReference = ref;
                s.seKeyFile = file;
                s.seIv = iv;
                return sw(0x9000);
            }
            if (c.p2 == 0x00 && c.data.empty() && (c.p1 & 0xCF) == 0x01) {
                const bool cmd = (c.p1 & 0x10) != 0, rsp = (c.p1 & 0x20) != 0;
                if ((cmd || rsp) && !s.authenticated) return sw(0x6982);
                // Once commands are protected, only a protected command may change that.
                if (s.commandsProtected && !wrapped) return sw(0x6982);
                s.commandsProtected = cmd;
                s.responsesProtected = rsp;
                return sw(0x9000);
            }
            return sw(0x6A86);
        }
        case 0x2A: {  // PSO
            if (!verifiedUser(s)) return sw(0x6982);
            if (c.p1 == 0x84 && c.p2 == 0x80) return pso(s, true, c.data);
            if (c.p1 == 0x80 && c.p2 == 0x84) return pso(s, false, c.data);
            return sw(0x6A86);
        }
        case 0x84: {  // GET CHALLENGE
            if (proprietary) return sw(0x6E00);
            if (entropyLow_) return sw(0x6F02);
            if (c.le == 0 || c.le > 255) return sw(0x6700);
            Bytes r = random(c.le);
            if (c.le == 8) {
                std::array<uint8_t, 8> ch{};
                std::copy_n(r.begin(), 8, ch.begin());
                s.challenge = ch;
            }
            return withSw(std::move(r), 0x9000);
        }
        case 0x82: {  // EXTERNAL AUTHENTICATE
            Node* n = currentNode();
            if (n == nullptr || n->kind != Kind::SmKey || c.p2 != 0x81) return sw(0x6986);
            return externalAuthenticate(s, c.p1, c.data);
        }
        default:
            break;
    }
    if (!proprietary) return sw(0x6E00);
    switch (c.ins) {
        case 0x02:
            return withSw(Bytes(profile_.serial.begin(), profile_.serial.end()), 0x9000);  // GET SERIAL
        case 0x04: {                                                                       // LIST FILES
            Bytes ids;
            for (const auto& [path, node] : nodes_) {
                if (!path.empty() && parent(path) == s.currentDf) {
                    ids.insert(ids.end(), path.end() - 2, path.end());
                }
            }
            if (c.le != 0 && ids.size() > c.le) ids.resize(c.le);
            return withSw(std::move(ids), 0x9000);
        }
        case 0x05:  // CHANNEL RELEASE
            if (channel != 0) sessions_[static_cast<size_t>(channel)] = Session{};
            return sw(0x9000);
        case 0x06:
            return sw(0x9000);  // keep-alive
        case 0x08:              // SET LABEL
            if (c.data.size() > 16) return sw(0x6700);
            label_.assign(c.data.begin(), c.data.end());
            return sw(0x9000);
        case 0x11:  // ENTROPY
            if (c.data.size() != 255) return sw(0x6700);
            entropyLow_ = false;
            return sw(0x9000);
        default:
            return sw(0x6D00);
    }
}

const std::vector<uint8_t>* Tovi3Card::fileData(std::span<const uint8_t> path) const {
    auto it = nodes_.find(Bytes(path.begin(), path.end()));
    return it == nodes_.end() || it->second.kind != Kind::Binary ? nullptr : &it->second.data;
}

std::optional<std::vector<uint8_t>> Tovi3Card::keyRecord(std::span<const uint8_t> path,
                                                         uint8_t record) const {
    auto it = nodes_.find(Bytes(path.begin(), path.end()));
    if (it == nodes_.end()) return std::nullopt;
    auto r = it->second.records.find(record);
    if (r == it->second.records.end()) return std::nullopt;
    return r->second;
}

std::optional<std::vector<uint8_t>> Tovi3Card::pinValue(std::span<const uint8_t> dfPath) const {
    auto it = pins_.find(Bytes(dfPath.begin(), dfPath.end()));
    if (it == pins_.end()) return std::nullopt;
    return it->second.value;
}

std::optional<int> Tovi3Card::pinTries(std::span<const uint8_t> dfPath) const {
    auto it = pins_.find(Bytes(dfPath.begin(), dfPath.end()));
    if (it == pins_.end()) return std::nullopt;
    return it->second.tries;
}

}  // namespace corvan::sim
