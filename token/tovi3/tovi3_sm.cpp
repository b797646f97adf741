#include "token/tovi3/tovi3_sm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>

#include "crypto/crc32.h"
#include "crypto/vesk2_core.h"
#include "platform/byte_order.h"

namespace corvan::token {

namespace {

// OpenSSL 3 keeps single DES in its legacy provider: the library uses a
// context of its own with the default and the legacy providers, so that the
// rest of the process is not affected.
OSSL_LIB_CTX* cipherContext() {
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

const char* cipherName(uint8_t algorithm) {
    switch (algorithm) {
        case kTovi3AlgDes:
            return "DES-CBC";
        case kTovi3Alg3Des:
            return "DES-EDE3-CBC";
        case kTovi3AlgAes128:
            return "AES-128-CBC";
        case kTovi3AlgAes192:
            return "AES-192-CBC";
        case kTovi3AlgAes256:
            return "AES-256-CBC";
        default:
            return nullptr;
    }
}

Tovi3Status evpCbc(uint8_t algorithm, bool encrypt, const uint8_t* key, uint8_t* data, size_t length) {
    const char* name = cipherName(algorithm);
    if (name == nullptr) return kTovi3InvalidCase;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(cipherContext(), name, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const uint8_t iv[16] = {};
    bool ok = cipher != nullptr && ctx != nullptr && length <= 0x7FFFFFFF &&
              EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    int outLen = 0, finLen = 0;
    ok = ok && EVP_CipherUpdate(ctx, data, &outLen, data, static_cast<int>(length)) == 1 &&
         EVP_CipherFinal_ex(ctx, data + outLen, &finLen) == 1 &&
         static_cast<size_t>(outLen + finLen) == length;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok ? kTovi3Ok : kTovi3CatastrophicFailure;
}

size_t roundUp(size_t n, size_t block) {
    return (n + block - 1) / block * block;
}

Tovi3Status vesk2Cbc(bool encrypt, const uint8_t* in, uint8_t* out, size_t length, const uint8_t* key,
                     int keyLength, const uint8_t* iv) {
    if (length % 16 != 0) return kTovi3Ok;
    crypto::Vesk2Schedule* schedule = nullptr;
    if (crypto::vesk2_alloc(&schedule) != 0) return kTovi3Vesk2Fail;
    if (crypto::vesk2_set_key(schedule, key, keyLength) != 0) {
        crypto::vesk2_free(schedule);
        return kTovi3Vesk2Fail;
    }
    uint8_t chain[16] = {};
    if (iv != nullptr) std::memcpy(chain, iv, 16);
    Tovi3Status st = kTovi3Ok;
    for (size_t off = 0; off < length; off += 16) {
        uint8_t block[16];
        if (encrypt) {
            for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(in[off + i] ^ chain[i]);
            if (crypto::vesk2_encrypt_block(schedule, block, chain) != 0) {
                st = kTovi3Vesk2Fail;
                break;
            }
            std::memcpy(out + off, chain, 16);
        } else {
            uint8_t next[16];
            std::memcpy(next, in + off, 16);
            if (crypto::vesk2_decrypt_block(schedule, next, block) != 0) {
                st = kTovi3Vesk2Fail;
                break;
            }
            for (int i = 0; i < 16; ++i) out[off + i] = static_cast<uint8_t>(block[i] ^ chain[i]);
            std::memcpy(chain, next, 16);
        }
        OPENSSL_cleanse(block, sizeof block);
    }
    OPENSSL_cleanse(chain, sizeof chain);
    crypto::vesk2_free(schedule);
    return st;
}

}  // namespace

size_t Tovi3SmKeyLength(uint8_t algorithm) {
    switch (algorithm) {
        case kTovi3AlgDes:
            return 8;
        case kTovi3Alg3Des:
            return 24;
        case kTovi3AlgAes128:
            return 16;
        case kTovi3AlgAes192:
            return 24;
        case kTovi3AlgAes256:
            return 32;
        case kTovi3AlgVesk2:
            return 32;
        default:
            return 0;
    }
}

size_t Tovi3SmBlockSize(uint8_t algorithm) {
    switch (algorithm) {
        case kTovi3AlgDes:
        case kTovi3Alg3Des:
            return 8;
        case kTovi3AlgAes128:
        case kTovi3AlgAes192:
        case kTovi3AlgAes256:
        case kTovi3AlgVesk2:
            return 16;
        default:
            return 0;
    }
}

Tovi3Status Tovi3Vesk2CbcEncrypt(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* key,
                                 int keyLength, const uint8_t* iv) {
    return vesk2Cbc(true, in, out, length, key, keyLength, iv);
}

Tovi3Status Tovi3Vesk2CbcDecrypt(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* key,
                                 int keyLength, const uint8_t* iv) {
    return vesk2Cbc(false, in, out, length, key, keyLength, iv);
}

Tovi3Status Tovi3SmCipher(uint8_t algorithm, bool encrypt, const uint8_t* key, uint8_t* data, size_t length) {
    const size_t block = Tovi3SmBlockSize(algorithm);
    if (block == 0) return kTovi3InvalidCase;
    if (length % block != 0) return kTovi3ParameterWrong;
    if (algorithm == kTovi3AlgVesk2) {
        static const uint8_t zero[16] = {};
        return vesk2Cbc(encrypt, data, data, length, key, 32, zero);
    }
    return evpCbc(algorithm, encrypt, key, data, length);
}

std::unique_lock<std::mutex> Tovi3LockChannels(Tovi3Context* context) {
    Tovi3DeviceSlot* slot = context == nullptr ? nullptr : Tovi3Slot(context->slotIndex.load());
    if (slot == nullptr) return {};
    return std::unique_lock<std::mutex>(slot->channelsMutex);
}

Tovi3ChannelState* Tovi3ChannelOf(Tovi3Context* context) {
    if (context == nullptr) return nullptr;
    Tovi3DeviceSlot* slot = Tovi3Slot(context->slotIndex.load());
    const uint8_t channel = context->channel.load();
    if (slot == nullptr || channel >= kTovi3ChannelCount) return nullptr;
    return &slot->channels[channel];
}

std::vector<uint8_t> Tovi3WrapWith(Tovi3ChannelState& state, uint8_t smBits, std::span<const uint8_t> apdu,
                                   size_t expected, Tovi3Status* status) {
    const size_t b = Tovi3SmBlockSize(state.algorithmId);
    if (b == 0 || apdu.empty()) {
        if (status) *status = kTovi3InvalidCase;
        return {};
    }
    const size_t n = apdu.size();
    const size_t l = roundUp(n + 9, b);
    const size_t le = roundUp(expected + 11, b);
    std::vector<uint8_t> block(l, 0);
    platform::storeLe32(block.data(), crypto::crc32(apdu.data(), n));
    platform::storeLe32(block.data() + 4, state.sendCounter);
    ++state.sendCounter;
    std::memcpy(block.data() + 8, apdu.data(), n);
    block[8 + n] = 0x80;
    if (Tovi3Status st = Tovi3SmCipher(state.algorithmId, true, state.sessionKeys, block.data(), l);
        st != 0) {
        OPENSSL_cleanse(block.data(), block.size());
        if (status) *status = st;
        return {};
    }
    std::vector<uint8_t> out = {static_cast<uint8_t>(apdu[0] | smBits), 0x00, 0x00, 0x00};
    const bool shortForm = l <= 0xFF && le <= 0xFF;
    if (shortForm) {
        out.push_back(static_cast<uint8_t>(l));
    } else {
        out.insert(out.end(), {0x00, static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)});
    }
    out.insert(out.end(), block.begin(), block.end());
    if (shortForm) {
        out.push_back(static_cast<uint8_t>(le));
    } else {
        out.insert(out.end(), {static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)});
    }
    if (status) *status = kTovi3Ok;
    return out;
}

Tovi3Status Tovi3UnwrapWith(const Tovi3ChannelState& state, std::span<const uint8_t> response,
                            std::vector<uint8_t>& inner) {
    inner.clear();
    const size_t b = Tovi3SmBlockSize(state.algorithmId);
    if (response.size() <= 2 || b == 0) return kTovi3PackNotUsable;
    std::vector<uint8_t> body(response.begin(), response.end() - 2);
    if (body.size() % b != 0) return kTovi3PackNotUsable;
    Tovi3Status st = Tovi3SmCipher(state.algorithmId, false, state.sessionKeys, body.data(), body.size());
    size_t end = body.size();
    while (st == 0 && end > 0 && body[end - 1] == 0) --end;
    // The last non-zero byte is the padding mark; the inner part starts behind CRC and the ignored word.
    const bool usable = st == 0 && end > 8 && body[end - 1] == 0x80 &&
                        crypto::crc32(body.data() + 8, end - 1 - 8) == platform::loadLe32(body.data());
    if (usable) inner.assign(body.begin() + 8, body.begin() + static_cast<ptrdiff_t>(end - 1));
    OPENSSL_cleanse(body.data(), body.size());
    return usable ? kTovi3Ok : kTovi3PackNotUsable;
}

Tovi3Status Tovi3WrapCommand(std::vector<uint8_t>& apdu, size_t expected, Tovi3Context* context) {
    std::unique_lock<std::mutex> channels = Tovi3LockChannels(context);
    Tovi3ChannelState* state = Tovi3ChannelOf(context);
    if (state == nullptr) return kTovi3ModuleIsNotOpen;
    Tovi3Status st = kTovi3Ok;
    std::vector<uint8_t> wrapped = Tovi3WrapWith(*state, context->commandSmBits.load(), apdu, expected, &st);
    if (st != 0) return st;
    OPENSSL_cleanse(apdu.data(), apdu.size());
    apdu = std::move(wrapped);
    return kTovi3Ok;
}

Tovi3Status Tovi3UnwrapResponse(uint8_t* response, uint16_t* length, Tovi3Context* context) {
    std::unique_lock<std::mutex> channels = Tovi3LockChannels(context);
    Tovi3ChannelState* state = Tovi3ChannelOf(context);
    if (state == nullptr || response == nullptr || length == nullptr) return kTovi3PackNotUsable;
    std::vector<uint8_t> inner;
    if (Tovi3UnwrapWith(*state, {response, *length}, inner) != 0) return kTovi3PackNotUsable;
    OPENSSL_cleanse(response, *length);
    std::memcpy(response, inner.data(), inner.size());
    *length = static_cast<uint16_t>(inner.size());
    OPENSSL_cleanse(inner.data(), inner.size());
    return kTovi3Ok;
}

}  // namespace corvan::token
