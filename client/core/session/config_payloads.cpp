#include "client/core/session/config_payloads.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "crypto/crc32.h"
#include "crypto/crlib.h"
#include "crypto/vesk2.h"

namespace corvan::client {

using namespace corvan::crypto;

namespace {

std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Releases one buffer the algorithm library handed out.
void releaseLibraryBuffer(std::uint8_t*& out, int32_t length) {
    if (!out) return;
    if (length > 0) OPENSSL_cleanse(out, static_cast<std::size_t>(length));
    std::free(out);
    out = nullptr;
}

}  // namespace

int computePayloadMac(const std::uint8_t* key, const std::uint8_t* data, std::size_t length, std::uint8_t* mac) {
    if (length == 0) {
        std::memset(mac, 0, kPayloadMacSize);
        return CRLIB_OK;
    }
    if (length > static_cast<std::size_t>(INT32_MAX)) return CRLIB_INVALID_ARGUMENT;
    CryptoHandle* h = nullptr;
    int32_t rc = crlib_create_handle(&h, "sha1");
    if (rc != CRLIB_OK) return rc;
    int32_t op = OP_MAC;
    int32_t keyLength = 32;
    std::uint8_t* out = nullptr;
    int32_t outLength = 0;
    rc = crlib_control(h, CTRL_SET, CTRL_OPERATION, &op, nullptr);
    if (rc == CRLIB_OK) rc = crlib_control(h, CTRL_SET, CTRL_KEY, const_cast<std::uint8_t*>(key), &keyLength);
    if (rc == CRLIB_OK) {
        rc = crlib_transform(h, data, static_cast<int32_t>(length), &out, &outLength);
        releaseLibraryBuffer(out, outLength);
    }
    if (rc == CRLIB_OK) {
        rc = crlib_transform(h, nullptr, 0, &out, &outLength);
        if (rc == CRLIB_OK && (!out || outLength != static_cast<int32_t>(kPayloadMacSize))) rc = CRLIB_NOT_PERFORMED;
        if (rc == CRLIB_OK) std::memcpy(mac, out, kPayloadMacSize);
        releaseLibraryBuffer(out, outLength);
    }
    crlib_remove_handle(h);
    return rc;
}

SealedResult openSealedPayload(const SessionInfo& session, std::span<const std::uint8_t> payload,
                               std::vector<std::uint8_t>& plaintext) {
    plaintext.clear();
    if (payload.size() < kPayloadMacSize) return SealedResult::BadMac;
    const std::span<const std::uint8_t> cipher = payload.subspan(kPayloadMacSize);
    std::uint8_t mac[kPayloadMacSize];
    if (computePayloadMac(session.macKey.data(), cipher.data(), cipher.size(), mac) != CRLIB_OK ||
        CRYPTO_memcmp(mac, payload.data(), kPayloadMacSize) != 0) {
        return SealedResult::BadMac;
    }
    // Checked after the MAC: the sender's MAC covers the length too, so a
    // ragged ciphertext that verifies is the sender's fault, not a forgery.
    if (cipher.size() % kSealBlockSize != 0 || cipher.size() > static_cast<std::size_t>(INT32_MAX)) {
        return SealedResult::NotWholeBlocks;
    }
    CVeskAlg alg;
    if (!alg.setKey(session.cipherKey.data(), nullptr)) return SealedResult::KeyRefused;
    plaintext.resize(cipher.size());
    if (!cipher.empty() &&
        alg.decrypt(cipher.data(), plaintext.data(), static_cast<int>(cipher.size()), CVeskAlg::kModeCbc) != 0) {
        plaintext.clear();
        return SealedResult::NotWholeBlocks;
    }
    return SealedResult::Ok;
}

const char* sealedResultText(SealedResult result) {
    switch (result) {
        case SealedResult::Ok: return "";
        case SealedResult::BadMac: return kPoliciesInvalid;
        case SealedResult::KeyRefused:
        case SealedResult::NotWholeBlocks: return kDecryptPoliciesError;
    }
    return kDecryptPoliciesError;
}

UnpackResult unpackPayload(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& content) {
    content.clear();
    if (packed.size() < kPackedHeadSize) return UnpackResult::Malformed;
    const std::uint32_t s = readLe32(packed.data());
    const std::uint32_t l = readLe32(packed.data() + 4);
    if (s < kCheckValueSize || s > kMaxUnpackedSize) return UnpackResult::Malformed;
    if (l > packed.size() - kPackedHeadSize) return UnpackResult::Malformed;
    // The block starts with qUncompress's 4-byte size hint; the zlib stream
    // follows. The hint only sizes qUncompress's first buffer: the stream
    // decides the length, which must be exactly S.
    if (l < 4) return UnpackResult::Decompress;
    const std::uint8_t* stream = packed.data() + kPackedHeadSize + 4;
    const std::size_t streamLength = l - 4;

    // One byte beyond S shows a stream that is too long without inflating it all.
    std::vector<std::uint8_t> unpacked(static_cast<std::size_t>(s) + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return UnpackResult::Decompress;
    z.next_in = const_cast<Bytef*>(stream);
    z.avail_in = static_cast<uInt>(streamLength);
    z.next_out = unpacked.data();
    z.avail_out = static_cast<uInt>(unpacked.size());
    const int zrc = inflate(&z, Z_FINISH);
    const std::size_t produced = unpacked.size() - z.avail_out;
    inflateEnd(&z);
    if (zrc != Z_STREAM_END || produced != s) return UnpackResult::Decompress;

    const std::uint32_t check = readLe32(unpacked.data());
    if (crc32(unpacked.data() + kCheckValueSize, s - kCheckValueSize) != check) return UnpackResult::Crc;
    content.assign(unpacked.begin() + kCheckValueSize, unpacked.begin() + s);
    return UnpackResult::Ok;
}

const char* unpackResultText(UnpackResult result) {
    switch (result) {
        case UnpackResult::Ok: return "";
        case UnpackResult::Crc: return kCrcError;
        case UnpackResult::Malformed:
        case UnpackResult::Decompress: return kDecompressError;
    }
    return kDecompressError;
}

}  // namespace corvan::client
