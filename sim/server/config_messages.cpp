#include "sim/server/config_messages.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <stdexcept>

#include "crypto/vesk2.h"

namespace corvan::sim {

namespace {

void putLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

Bytes packContent(const Bytes& content, int sizeDelta) {
    Bytes unpacked;
    putLe32(unpacked, ~static_cast<uint32_t>(::crc32(0L, content.data(), static_cast<uInt>(content.size()))));
    unpacked.insert(unpacked.end(), content.begin(), content.end());
    uLongf bound = compressBound(static_cast<uLong>(unpacked.size()));
    Bytes block(4 + bound);
    const auto n = static_cast<uint32_t>(unpacked.size());
    block[0] = static_cast<uint8_t>(n >> 24);
    block[1] = static_cast<uint8_t>(n >> 16);
    block[2] = static_cast<uint8_t>(n >> 8);
    block[3] = static_cast<uint8_t>(n);
    if (compress2(block.data() + 4, &bound, unpacked.data(), static_cast<uLong>(unpacked.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    block.resize(4 + bound);
    Bytes out;
    putLe32(out, static_cast<uint32_t>(static_cast<int>(unpacked.size()) + sizeDelta));
    putLe32(out, static_cast<uint32_t>(block.size()));
    return concat(out, block);
}

Bytes sealPlain(const ConfigKeys& keys, Bytes plain) {
    plain.resize((plain.size() + 15) / 16 * 16, 0);
    crypto::CVeskAlg alg;
    alg.setKey(keys.cipher.data(), nullptr);
    if (!plain.empty())
        alg.encrypt(plain.data(), plain.data(), static_cast<int>(plain.size()), crypto::CVeskAlg::kModeCbc);
    uint8_t mac[20] = {};
    unsigned int length = 0;
    static const uint8_t empty = 0;
    if (!plain.empty())
        HMAC(EVP_sha1(), keys.mac.data(), static_cast<int>(keys.mac.size()), plain.data(), plain.size(), mac,
             &length);
    else
        HMAC(EVP_sha1(), keys.mac.data(), static_cast<int>(keys.mac.size()), &empty, 0, mac, &length);
    // An empty ciphertext carries 20 zero bytes as its MAC.
    Bytes out = plain.empty() ? Bytes(20, 0) : Bytes(mac, mac + 20);
    return concat(out, plain);
}

std::vector<Bytes> configurationMessages(const ConfigKeys& keys, const ScriptedConfiguration& c) {
    std::vector<Bytes> out;

    Bytes specificPlain;
    if (c.build >= 1144) {
        const uint32_t n = static_cast<uint32_t>(c.aliases.size()) + (c.fault == ConfigFault::AliasBeyondPlain ? 5000u : 0u);
        putLe32(specificPlain, n);
        specificPlain = concat(specificPlain, c.aliases);
    }
    specificPlain = concat(specificPlain, packContent(c.specificPolicies, c.fault == ConfigFault::SizeOffByOne ? -1 : 0));
    Bytes specific = sealPlain(keys, specificPlain);
    if (c.fault == ConfigFault::FlipSealedByte) specific[specific.size() / 2 + 10] ^= 0x01;
    out.push_back(frame(1005, specific));
    out.push_back(frame(1058, sealPlain(keys, packContent(c.advancedPolicies))));

    if (c.modernPolicies) {
        Bytes sealed = sealPlain(keys, packContent(*c.modernPolicies));
        if (c.fault == ConfigFault::RaggedCiphertext) {
            // Three more bytes, and a MAC that covers them.
            Bytes cipher(sealed.begin() + 20, sealed.end());
            cipher.insert(cipher.end(), 3, 0x5A);
            uint8_t mac[20];
            unsigned int length = 0;
            HMAC(EVP_sha1(), keys.mac.data(), 32, cipher.data(), cipher.size(), mac, &length);
            sealed = concat(Bytes(mac, mac + 20), cipher);
        }
        out.push_back(frame(1063, sealed));
    }
    if (c.serverInfo) out.push_back(frame(4024, packContent(*c.serverInfo)));
    if (c.serverOrder) out.push_back(frame(5500, Bytes(c.serverOrder->begin(), c.serverOrder->end())));
    if (c.dnsTable) {
        Bytes packed = packContent(*c.dnsTable);
        if (c.fault == ConfigFault::TruncatedBlock) {
            // Cut the block and declare the cut length.
            packed.resize(packed.size() - 4);
            const uint32_t l = static_cast<uint32_t>(packed.size() - 8);
            for (int i = 0; i < 4; ++i) packed[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(l >> (8 * i));
        }
        out.push_back(frame(999, packed));
    }
    if (c.scripts) out.push_back(frame(998, *c.scripts));
    return out;
}

}  // namespace corvan::sim
