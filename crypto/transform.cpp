// crlib_transform's paths: the block-cipher modes of operation, CBC-MAC, the
// block-cipher hash, plain digests, HMAC, and the stream and compression
// plumbing. The modules supply one-block (or whole-buffer) callbacks; every
// chaining, feedback, keystream, length and pad rule lives here.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <vector>

#include "crypto/aes_core.h"
#include "crypto/crlib.h"
#include "crypto/crlib_internal.h"
#include "crypto/digests.h"
#include "crypto/modules.h"
#include "crypto/vesk2fast.h"

namespace corvan::crypto::detail {

namespace {

// Feedback mask of the 128-bit LFSR, least significant word first. With the
// right-shifting form used here the effective feedback is (M >> 1) | 2^127,
// which for this M is 0xE1 << 120: the reflected polynomial
// x^128 + x^7 + x^2 + x + 1 (irreducible; the GCM field polynomial).
constexpr uint32_t kLfsrMask[4] = {0x00000000u, 0x00000000u, 0x00000000u, 0xC2000000u};

uint8_t* allocate(size_t n) {
    // Never ask malloc for zero bytes: callers always get a real buffer.
    return static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n));
}

// The buffer a digest's final writes into, zero-filled: a digest length set
// above the module's own output hands out zeros past the digest, never
// whatever the heap held.
uint8_t* allocateDigest(const CryptoHandle& h) {
    return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(digestScratchSize(h)), 1));
}

uint8_t* iv(AlgorithmContext& c) { return static_cast<uint8_t*>(c.ivBuffer); }

// Zeroes and frees scratch buffers that may hold key-dependent data.
struct Scratch {
    explicit Scratch(size_t n) : bytes(n == 0 ? 1 : n, 0) {}
    ~Scratch() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    uint8_t* data() { return bytes.data(); }
    std::vector<uint8_t> bytes;
};

void xorInto(uint8_t* dst, const uint8_t* src, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
}

// The padded message of CBC-MAC and the block-cipher hash: the data, then
// 0xFF bytes, at least five added, to a multiple of `unit`, with the data
// length as a 32-bit little-endian number in the last four bytes.
std::vector<uint8_t> padWithLength(const uint8_t* data, int32_t n, int32_t unit) {
    int64_t r = n % unit;
    int64_t padded = r + 5 <= unit ? int64_t{n} + unit - r : int64_t{n} + 2 * int64_t{unit} - r;
    std::vector<uint8_t> msg(static_cast<size_t>(padded), 0xFF);
    if (n > 0) std::memcpy(msg.data(), data, static_cast<size_t>(n));
    uint32_t len = static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) msg[msg.size() - 4 + i] = static_cast<uint8_t>(len >> (8 * i));
    return msg;
}

void incrementLittleEndian(uint8_t* block, int32_t b) {
    for (int32_t i = 0; i < b; ++i)
        if (++block[i] != 0) break;
}

// Output feedback family (modes 4, 5, 6): uses the keystream left at the end
// of ivBuffer first, then produces fresh blocks with `refill`.
template <typename Refill>
int32_t feedback(AlgorithmContext& c, uint8_t* data, int32_t n, Refill refill) {
    const int32_t b = c.blockLength;
    int32_t r = c.position;
    uint8_t* ks = iv(c);
    if (r >= n) {
        for (int32_t i = 0; i < n; ++i) data[i] ^= ks[b - r + i];
        c.position = r - n;
        return CRLIB_OK;
    }
    for (int32_t i = 0; i < r; ++i) data[i] ^= ks[b - r + i];
    c.position = 0;
    for (int32_t off = r; off < n; off += b) {
        if (!refill()) return CRLIB_CALLBACK_FAILED;
        int32_t used = std::min(b, n - off);
        xorInto(data + off, ks, static_cast<size_t>(used));
        c.position = b - used;
    }
    return CRLIB_OK;
}

// The built-in "aes"/"aes256" and "vesk2fast" modules take whole buffers in
// ECB and CBC rather than one callback per block, so that their hardware
// paths keep several blocks in flight. Same bytes as the block-by-block
// loops of runMode.
template <typename Cipher>
bool runWholeBuffer(AlgorithmContext& c, const Cipher& cipher, uint8_t* data, size_t blocks) {
    const bool encrypt = c.operation == OP_ENCRYPT;
    if (c.mode == MODE_ECB) {
        cipher.ecb(encrypt, data, blocks);
        return true;
    }
    if (c.mode == MODE_CBC && c.ivBuffer != nullptr) {
        cipher.cbc(encrypt, iv(c), data, blocks);
        return true;
    }
    return false;
}

struct AesWhole {
    const AesKeySchedule& s;
    void ecb(bool encrypt, uint8_t* data, size_t blocks) const {
        if (encrypt)
            aes_encrypt_ecb(s, data, data, blocks);
        else
            aes_decrypt_ecb(s, data, data, blocks);
    }
    void cbc(bool encrypt, uint8_t* chain, uint8_t* data, size_t blocks) const {
        if (encrypt)
            aes_encrypt_cbc(s, chain, data, data, blocks);
        else
            aes_decrypt_cbc(s, chain, data, data, blocks);
    }
};

struct Vesk2FastWhole {
    const CVesk2Fast& f;
    void ecb(bool encrypt, uint8_t* data, size_t blocks) const {
        if (encrypt)
            f.encryptEcb(data, data, blocks);
        else
            f.decryptEcb(data, data, blocks);
    }
    void cbc(bool encrypt, uint8_t* chain, uint8_t* data, size_t blocks) const {
        if (encrypt)
            f.encryptCbc(chain, data, data, blocks);
        else
            f.decryptCbc(chain, data, data, blocks);
    }
};

bool runBuiltinWhole(CryptoHandle& h, uint8_t* data, int32_t n) {
    AlgorithmContext& c = h.context;
    const AlgorithmDescriptor& d = *h.descriptor;
    if (c.blockLength != 16 || c.state == nullptr || n % 16 != 0) return false;
    if (c.operation != OP_ENCRYPT && c.operation != OP_DECRYPT) return false;
    const size_t blocks = static_cast<size_t>(n) / 16;
    if (d.encrypt.encrypt == aes_module_encrypt && d.decrypt.decrypt == aes_module_decrypt)
        return runWholeBuffer(c, AesWhole{*static_cast<const AesKeySchedule*>(c.state)}, data, blocks);
    if (d.encrypt.encrypt == vesk2fast_module_encrypt && d.decrypt.decrypt == vesk2fast_module_decrypt)
        return runWholeBuffer(c, Vesk2FastWhole{*static_cast<const CVesk2Fast*>(c.state)}, data, blocks);
    return false;
}

// --- HMAC pad states of the built-in digests ----------------------------------------
//
// HMAC starts every message by hashing the key block XOR 0x36 and ends it by
// hashing the key block XOR 0x5C: for the built-in digests the states after
// those two blocks are kept per handle and copied in, so a short message
// costs two compressions less. The states are the ones the step-by-step
// updates would reach, so the bytes do not change. They are used only when
// the handle's digest state is fresh (just initialised); otherwise the
// documented steps run on whatever the state holds.

struct BuiltinDigest {
    DigestUpdateFn moduleUpdate;
    size_t stateSize;
    void (*init)(void* state);
    void (*absorb)(void* state, const uint8_t* data, size_t length);
    bool (*fresh)(const void* state);
};

constexpr size_t kLargestDigestState = std::max({sizeof(Md5State), sizeof(Sha1State), sizeof(Sha256State)});
constexpr int32_t kLargestPad = 64;

// `FreshBytes`: the leading fields init sets (counts and chaining values),
// which a fresh record holds as a freshly initialised one does.
template <typename State, void (*Init)(State&), void (*Update)(State&, const uint8_t*, size_t), size_t FreshBytes>
BuiltinDigest makeBuiltin(DigestUpdateFn moduleUpdate) {
    return BuiltinDigest{
        moduleUpdate, sizeof(State), [](void* s) { Init(*static_cast<State*>(s)); },
        [](void* s, const uint8_t* data, size_t length) { Update(*static_cast<State*>(s), data, length); },
        [](const void* s) {
            State model;
            Init(model);
            return CRYPTO_memcmp(s, &model, FreshBytes) == 0;
        }};
}

const BuiltinDigest* builtinDigest(const AlgorithmDescriptor& d) {
    static const BuiltinDigest kDigests[] = {
        makeBuiltin<Md5State, md5_init, md5_update, offsetof(Md5State, buffer)>(md5_module_update),
        makeBuiltin<Sha1State, sha1_init, sha1_update, offsetof(Sha1State, block)>(sha1_module_update),
        makeBuiltin<Sha256State, sha256_init, sha256_update, offsetof(Sha256State, block)>(sha256_module_update),
    };
    for (const BuiltinDigest& b : kDigests)
        if (d.encrypt.update == b.moduleUpdate && d.setKey.init != nullptr && d.decrypt.final != nullptr) return &b;
    return nullptr;
}

struct HmacPads {
    DigestUpdateFn moduleUpdate;
    int32_t length;              // pad length (the handle's HMAC block length)
    uint8_t key[kLargestPad];    // the key block the states were made from
    alignas(8) uint8_t inner[kLargestDigestState];
    alignas(8) uint8_t outer[kLargestDigestState];
};

// The pad states for the handle's current key block and length, made anew
// when either changed; null when there is no memory for them.
const HmacPads* padsFor(CryptoHandle& h, const BuiltinDigest& digest, int32_t length) {
    auto* pads = static_cast<HmacPads*>(h.hmacPads);
    const uint8_t* key = h.context.hmacKey;
    if (pads != nullptr && pads->moduleUpdate == digest.moduleUpdate && pads->length == length &&
        CRYPTO_memcmp(pads->key, key, static_cast<size_t>(length)) == 0)
        return pads;
    if (pads == nullptr) {
        pads = static_cast<HmacPads*>(std::calloc(1, sizeof(HmacPads)));
        if (pads == nullptr) return nullptr;
        h.hmacPads = pads;
    }
    pads->moduleUpdate = digest.moduleUpdate;
    pads->length = length;
    std::memcpy(pads->key, key, static_cast<size_t>(length));
    uint8_t pad[kLargestPad];
    for (int32_t i = 0; i < length; ++i) pad[i] = key[i] ^ 0x36;
    digest.init(pads->inner);
    digest.absorb(pads->inner, pad, static_cast<size_t>(length));
    for (int32_t i = 0; i < length; ++i) pad[i] = key[i] ^ 0x5C;
    digest.init(pads->outer);
    digest.absorb(pads->outer, pad, static_cast<size_t>(length));
    OPENSSL_cleanse(pad, sizeof pad);
    return pads;
}

// The data call of HMAC from the cached pad states. False when the handle
// does not qualify, and nothing was changed then.
bool hmacFromPads(CryptoHandle& h, const uint8_t* in, int32_t n, int32_t length) {
    AlgorithmContext& c = h.context;
    const BuiltinDigest* digest = builtinDigest(*h.descriptor);
    if (digest == nullptr || c.ivBuffer == nullptr) return false;
    // The lengths the documented steps accept from every built-in (md5
    // refuses updates of no bytes).
    if (length <= 0 || length > kLargestPad || c.mode <= 0 || digestScratchSize(h) > kLargestPad) return false;
    if (!digest->fresh(c.ivBuffer)) return false;
    const HmacPads* pads = padsFor(h, *digest, length);
    if (pads == nullptr) return false;
    uint8_t inner[kLargestPad] = {};
    std::memcpy(c.ivBuffer, pads->inner, digest->stateSize);
    digest->absorb(c.ivBuffer, in, static_cast<size_t>(n));
    h.descriptor->decrypt.final(&c, inner);
    std::memcpy(c.ivBuffer, pads->outer, digest->stateSize);
    digest->absorb(c.ivBuffer, inner, static_cast<size_t>(c.mode));
    OPENSSL_cleanse(inner, sizeof inner);
    return true;
}

int32_t runMode(CryptoHandle& h, uint8_t* data, int32_t n) {
    if (runBuiltinWhole(h, data, n)) return CRLIB_OK;
    AlgorithmContext& c = h.context;
    AlgorithmDescriptor& d = *h.descriptor;
    const int32_t b = c.blockLength;
    Scratch scratch(static_cast<size_t>(b));

    switch (c.mode) {
        case MODE_ECB: {
            int32_t result = CRLIB_OK;
            for (int32_t off = 0; off < n; off += b) {
                int32_t r = 1;
                if (c.operation == OP_ENCRYPT)
                    r = d.encrypt.encrypt(&c, data + off, data + off);
                else if (c.operation == OP_DECRYPT)
                    r = d.decrypt.decrypt(&c, data + off, data + off);
                if (r != 1) result = CRLIB_CALLBACK_FAILED;  // later blocks still run
            }
            return result;
        }
        case MODE_CBC: {
            if (!c.ivBuffer) return CRLIB_IV_MISSING;
            Scratch in(static_cast<size_t>(b));
            for (int32_t off = 0; off < n; off += b) {
                uint8_t* blk = data + off;
                if (c.operation == OP_ENCRYPT) {
                    std::memcpy(in.data(), blk, static_cast<size_t>(b));
                    xorInto(in.data(), iv(c), static_cast<size_t>(b));
                    if (d.encrypt.encrypt(&c, in.data(), scratch.data()) != 1) return CRLIB_CALLBACK_FAILED;
                    std::memcpy(blk, scratch.data(), static_cast<size_t>(b));
                    std::memcpy(iv(c), scratch.data(), static_cast<size_t>(b));
                } else if (c.operation == OP_DECRYPT) {
                    if (d.decrypt.decrypt(&c, blk, scratch.data()) != 1) return CRLIB_CALLBACK_FAILED;
                    xorInto(scratch.data(), iv(c), static_cast<size_t>(b));
                    std::memcpy(iv(c), blk, static_cast<size_t>(b));
                    std::memcpy(blk, scratch.data(), static_cast<size_t>(b));
                }
            }
            return CRLIB_OK;
        }
        case MODE_CFB8: {
            if (!c.ivBuffer) return CRLIB_IV_MISSING;
            if (c.operation != OP_ENCRYPT && c.operation != OP_DECRYPT) return CRLIB_OK;
            uint8_t* reg = iv(c);
            for (int32_t i = std::max(c.position, 0); i < n; ++i) {
                if (d.encrypt.encrypt(&c, reg, scratch.data()) != 1) return CRLIB_CALLBACK_FAILED;
                std::memmove(reg, reg + 1, static_cast<size_t>(b - 1));
                if (c.operation == OP_ENCRYPT) {
                    data[i] ^= scratch.data()[0];
                    reg[b - 1] = data[i];
                } else {
                    reg[b - 1] = data[i];
                    data[i] ^= scratch.data()[0];
                }
            }
            return CRLIB_OK;
        }
        case MODE_OFB:
            if (!c.ivBuffer) return CRLIB_IV_MISSING;
            return feedback(c, data, n, [&] { return d.encrypt.encrypt(&c, iv(c), iv(c)) == 1; });
        case MODE_KEYSTORE_OFB:
            if (!c.keystore || c.keystoreSize <= 0) return CRLIB_NOT_PERFORMED;
            if (!c.ivBuffer) return CRLIB_NOT_PERFORMED;
            feedback(c, data, n, [&] {
                for (int32_t j = 0; j < b; ++j) iv(c)[j] ^= keystoreByte(c);
                d.encrypt.encrypt(&c, iv(c), iv(c));  // result deliberately not looked at
                return true;
            });
            return CRLIB_OK;
        case MODE_INCREMENT_FEEDBACK:
            if (!c.ivBuffer) return CRLIB_NOT_PERFORMED;
            feedback(c, data, n, [&] {
                incrementLittleEndian(iv(c), b);
                d.encrypt.encrypt(&c, iv(c), iv(c));  // result deliberately not looked at
                return true;
            });
            return CRLIB_OK;
        default:
            return CRLIB_OK;
    }
}

int32_t cbcMac(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength) {
    AlgorithmContext& c = h.context;
    const int32_t b = c.blockLength;
    if (!c.ivBuffer) return CRLIB_IV_MISSING;
    if (n == 0) {
        if (!out || !outLength) return CRLIB_INVALID_ARGUMENT;
        uint8_t* mac = allocate(static_cast<size_t>(b));
        if (!mac) return CRLIB_NO_MEMORY;
        std::memcpy(mac, iv(c), static_cast<size_t>(b));
        std::memset(iv(c), 0, static_cast<size_t>(b));
        *out = mac;
        *outLength = b;
        return CRLIB_OK;
    }
    std::vector<uint8_t> msg = padWithLength(in, n, b);
    Scratch scratch(static_cast<size_t>(b));
    // Only blocks that start inside the data are chained: pad bytes beyond
    // the data's last block do not enter the MAC.
    for (int32_t off = 0; off < n; off += b) {
        xorInto(iv(c), msg.data() + off, static_cast<size_t>(b));
        if (h.descriptor->encrypt.encrypt(&c, iv(c), scratch.data()) != 1) {
            xorInto(iv(c), msg.data() + off, static_cast<size_t>(b));  // keep the last good chain
            OPENSSL_cleanse(msg.data(), msg.size());
            return CRLIB_CALLBACK_FAILED;
        }
        std::memcpy(iv(c), scratch.data(), static_cast<size_t>(b));
    }
    OPENSSL_cleanse(msg.data(), msg.size());
    return CRLIB_OK;
}

// Davies-Meyer over the handle's cipher: each keyLength-byte piece of the
// padded message keys the cipher, which then encrypts the running value. The
// result is that of the last encryption.
int32_t blockHash(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength) {
    AlgorithmContext& c = h.context;
    AlgorithmDescriptor& d = *h.descriptor;
    const int32_t b = c.blockLength;
    const int32_t l = c.keyLength;
    // The piece must hold the 4-byte length field.
    if (l < 4 || !out || !outLength) return CRLIB_INVALID_ARGUMENT;
    if (!c.ivBuffer) return CRLIB_IV_MISSING;
    std::vector<uint8_t> msg = padWithLength(in, n, l);
    uint8_t* result = allocate(static_cast<size_t>(b));
    if (!result) return CRLIB_NO_MEMORY;
    std::memcpy(result, iv(c), static_cast<size_t>(b));
    *out = result;
    *outLength = b;
    Scratch scratch(static_cast<size_t>(b));
    int32_t last = 1;
    for (size_t off = 0; off < msg.size(); off += static_cast<size_t>(l)) {
        // A cipher that refuses the piece as a key would go on under its old
        // key without ever seeing the message: that is a failure, not a hash.
        if (d.setKey.setKey(&c, msg.data() + off, l) != 1) {
            last = CRLIB_CALLBACK_FAILED;
            break;
        }
        last = d.encrypt.encrypt(&c, result, scratch.data());
        xorInto(result, scratch.data(), static_cast<size_t>(b));
    }
    OPENSSL_cleanse(msg.data(), msg.size());
    return last;
}

}  // namespace

void releaseHmacPads(CryptoHandle& h) {
    if (h.hmacPads == nullptr) return;
    OPENSSL_cleanse(h.hmacPads, sizeof(HmacPads));
    std::free(h.hmacPads);
    h.hmacPads = nullptr;
}

void lfsrClock(uint32_t s[4]) {
    const bool feed = s[0] & 1u;
    uint32_t w[4] = {s[0], s[1], s[2], s[3]};
    if (feed)
        for (int i = 0; i < 4; ++i) w[i] ^= kLfsrMask[i];
    for (int i = 0; i < 3; ++i) s[i] = (w[i] >> 1) | (w[i + 1] << 31);
    s[3] = (w[3] >> 1) | (feed ? 0x80000000u : 0u);
}

uint8_t keystoreByte(AlgorithmContext& c) {
    lfsrClock(c.lfsr);
    return c.keystore[c.lfsr[0] % static_cast<uint32_t>(c.keystoreSize)];
}

int32_t selectMode(CryptoHandle& h, int32_t mode) {
    AlgorithmContext& c = h.context;
    c.mode = mode;
    c.position = 0;
    if (mode == MODE_KEYSTORE_OFB && c.keystore && c.keystoreSize > 0 && c.ivBuffer) {
        for (int32_t j = 0; j < c.blockLength; ++j) iv(c)[j] = keystoreByte(c);
    } else if (mode == MODE_INCREMENT_FEEDBACK && c.ivBuffer) {
        h.descriptor->encrypt.encrypt(&c, iv(c), iv(c));  // result deliberately not looked at
    }
    return CRLIB_OK;
}

int32_t setBlockKey(CryptoHandle& h, const uint8_t* key, int32_t length) {
    AlgorithmContext& c = h.context;
    int32_t r = h.descriptor->setKey.setKey(&c, key, length);
    c.keyLength = length;
    if (c.ivBuffer) std::memset(c.ivBuffer, 0, static_cast<size_t>(c.blockLength));
    return r == 1 ? CRLIB_OK : CRLIB_SET_FAILED;
}

int32_t setHmacKey(CryptoHandle& h, const uint8_t* key, int32_t length) {
    AlgorithmContext& c = h.context;
    AlgorithmDescriptor& d = *h.descriptor;
    const size_t blockSize = static_cast<size_t>(std::max(d.blockSize, 0));
    c.keyLength = length;
    auto* block = static_cast<uint8_t*>(std::calloc(blockSize == 0 ? 1 : blockSize, 1));
    if (!block) return CRLIB_NO_MEMORY;
    if (static_cast<size_t>(length) <= blockSize) {
        if (length > 0) std::memcpy(block, key, static_cast<size_t>(length));
    } else {
        Scratch digest(static_cast<size_t>(digestScratchSize(h)));
        d.setKey.init(&c);
        d.encrypt.update(&c, key, length);
        d.decrypt.final(&c, digest.data());
        std::memcpy(block, digest.data(), std::min(blockSize, static_cast<size_t>(d.ivOrDigestSize)));
        d.setKey.init(&c);
    }
    if (c.hmacKey) {
        OPENSSL_cleanse(c.hmacKey, static_cast<size_t>(h.hmacKeyCapacity));
        std::free(c.hmacKey);
    }
    c.hmacKey = block;
    h.hmacKeyCapacity = static_cast<int32_t>(blockSize);
    return CRLIB_OK;
}

int32_t transformBlock(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength) {
    AlgorithmContext& c = h.context;
    if (c.operation == OP_MAC) return cbcMac(h, in, n, out, outLength);
    if (c.operation == OP_HASH) return blockHash(h, in, n, out, outLength);
    if (!out || !outLength) return CRLIB_INVALID_ARGUMENT;
    const int32_t b = c.blockLength;
    int64_t size = n;
    if ((c.mode == MODE_ECB || c.mode == MODE_CBC) && n % b != 0) size = (int64_t{n} / b + 1) * b;
    if (size > INT32_MAX) return CRLIB_INVALID_ARGUMENT;
    uint8_t* data = allocate(static_cast<size_t>(size));
    if (!data) return CRLIB_NO_MEMORY;
    if (n > 0) std::memcpy(data, in, static_cast<size_t>(n));
    std::memset(data + n, 0, static_cast<size_t>(size - n));
    *out = data;
    *outLength = static_cast<int32_t>(size);
    return runMode(h, data, static_cast<int32_t>(size));
}

int32_t transformBlockInPlace(CryptoHandle& h, uint8_t* data, int32_t n) {
    AlgorithmContext& c = h.context;
    if (c.operation == OP_MAC || c.operation == OP_HASH) return CRLIB_INVALID_ARGUMENT;
    if ((c.mode == MODE_ECB || c.mode == MODE_CBC) && (c.blockLength <= 0 || n % c.blockLength != 0))
        return CRLIB_INVALID_ARGUMENT;
    return runMode(h, data, n);
}

int32_t transformDigest(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength) {
    AlgorithmContext& c = h.context;
    AlgorithmDescriptor& d = *h.descriptor;
    const int32_t digestSize = d.ivOrDigestSize;
    if (c.operation == OP_HASH) {
        if (n > 0) {
            if (outLength) *outLength = 0;
            return d.encrypt.update(&c, in, n) == 1 ? CRLIB_OK : CRLIB_CALLBACK_FAILED;
        }
        if (!out || !outLength) return CRLIB_INVALID_ARGUMENT;
        uint8_t* buf = allocateDigest(h);
        if (!buf) return CRLIB_NO_MEMORY;
        if (d.decrypt.final(&c, buf) != 1) {
            std::free(buf);
            return CRLIB_CALLBACK_FAILED;
        }
        *out = buf;
        *outLength = digestSize;
        return CRLIB_OK;
    }
    if (c.operation != OP_MAC) return CRLIB_OK;

    if (n > 0) {
        // Without a key there is nothing to authenticate with.
        if (!c.hmacKey) return CRLIB_NOT_PERFORMED;
        const size_t bl = static_cast<size_t>(std::min(c.blockLength, h.hmacKeyCapacity));
        if (hmacFromPads(h, in, n, static_cast<int32_t>(bl))) return CRLIB_OK;
        Scratch pad(bl);
        Scratch inner(static_cast<size_t>(digestScratchSize(h)));
        bool ok = true;
        for (size_t i = 0; i < bl; ++i) pad.data()[i] = c.hmacKey[i] ^ 0x36;
        ok &= d.encrypt.update(&c, pad.data(), static_cast<int32_t>(bl)) == 1;
        ok &= d.encrypt.update(&c, in, n) == 1;
        ok &= d.decrypt.final(&c, inner.data()) == 1;
        for (size_t i = 0; i < bl; ++i) pad.data()[i] = c.hmacKey[i] ^ 0x5C;
        ok &= d.setKey.init(&c) == 1;
        ok &= d.encrypt.update(&c, pad.data(), static_cast<int32_t>(bl)) == 1;
        ok &= d.encrypt.update(&c, inner.data(), c.mode) == 1;
        return ok ? CRLIB_OK : CRLIB_CALLBACK_FAILED;
    }
    if (!out || !outLength) return CRLIB_INVALID_ARGUMENT;
    uint8_t* buf = allocateDigest(h);
    if (!buf) return CRLIB_NO_MEMORY;
    *outLength = digestSize;
    int32_t r = d.decrypt.final(&c, buf);
    *out = buf;  // handed out even when the final fails
    d.setKey.init(&c);
    return r == 1 ? CRLIB_OK : CRLIB_CALLBACK_FAILED;
}

int32_t transformStream(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out, int32_t* outLength) {
    if (!out || !outLength) return CRLIB_INVALID_ARGUMENT;
    if (!h.descriptor->encrypt.transform) return CRLIB_CALLBACK_FAILED;
    uint8_t* buf = allocate(static_cast<size_t>(n));
    if (!buf) return CRLIB_NO_MEMORY;
    *out = buf;
    *outLength = n;
    h.context.blockLength = n;
    return h.descriptor->encrypt.transform(&h.context, in, buf) == 1 ? CRLIB_OK : CRLIB_CALLBACK_FAILED;
}

int32_t transformCompression(CryptoHandle& h, const uint8_t* in, int32_t n, uint8_t** out,
                             int32_t* outLength) {
    if (!out || !outLength) return CRLIB_INVALID_ARGUMENT;
    AlgorithmContext& c = h.context;
    AlgorithmDescriptor& d = *h.descriptor;
    CompressFn fn = c.keyLength == OP_COMPRESS     ? d.setKey.compress
                    : c.keyLength == OP_DECOMPRESS ? d.encrypt.decompress
                                                   : nullptr;
    if (!fn) {
        *out = nullptr;
        *outLength = 0;
        return CRLIB_NOT_PERFORMED;
    }
    uint8_t* temp = nullptr;
    int32_t tempLength = 0;
    int32_t r = fn(&c, in, n, &temp, &tempLength);
    auto release = [&] {
        if (temp && d.decrypt.freeBuffer) d.decrypt.freeBuffer(temp);
    };
    if (r == CRLIB_COMPRESSION_FAILED || tempLength < 0 || (tempLength > 0 && !temp)) {
        release();
        return r == CRLIB_COMPRESSION_FAILED ? r : CRLIB_COMPRESSION_FAILED;
    }
    uint8_t* buf = allocate(static_cast<size_t>(tempLength));
    if (!buf) {
        release();
        return CRLIB_NO_MEMORY;
    }
    if (tempLength > 0) std::memcpy(buf, temp, static_cast<size_t>(tempLength));
    release();
    *out = buf;
    *outLength = tempLength;
    return r;
}

}  // namespace corvan::crypto::detail
