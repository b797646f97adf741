#include "client/core/auth/auth_type.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvan::client {

using namespace corvan::crypto;

AuthType::~AuthType() {
    if (digest_) crlib_remove_handle(digest_);
    wipeSecret(kc_.data(), kc_.size());
    wipeSecret(ks_.data(), ks_.size());
    wipeSecret(sessionKey1_.data(), sessionKey1_.size());
    wipeSecret(sessionKey2_.data(), sessionKey2_.size());
    wipeSecret(sessionKey3_.data(), sessionKey3_.size());
}

void wipeSecret(void* data, std::size_t length) {
    volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
    while (length--) *p++ = 0;
}

namespace {

// Owns a handle of the algorithm library.
class Handle {
public:
    explicit Handle(const char* name) {
        if (crlib_create_handle(&h_, name) != CRLIB_OK) h_ = nullptr;
    }
    ~Handle() {
        if (h_) crlib_remove_handle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    CryptoHandle* get() const { return h_; }

private:
    CryptoHandle* h_ = nullptr;
};

int setInt(CryptoHandle* h, int32_t kind, int32_t value) {
    return crlib_control(h, CTRL_SET, kind, &value, nullptr);
}

int setKey(CryptoHandle* h, const std::uint8_t* key, std::size_t length) {
    int32_t len = static_cast<int32_t>(length);
    return crlib_control(h, CTRL_SET, CTRL_KEY, const_cast<std::uint8_t*>(key), &len);
}

// One digest or MAC over data: a single data call, then the closing call
// (data calls of an HMAC do not join, so the message goes in at once).
bool digestOnce(CryptoHandle* h, const std::uint8_t* data, std::size_t length, std::uint8_t* out32) {
    std::uint8_t* out = nullptr;
    int32_t outLength = 0;
    if (length > 0) {
        if (crlib_transform(h, data, static_cast<int32_t>(length), &out, &outLength) != CRLIB_OK) return false;
        if (out) std::free(out);
        out = nullptr;
    }
    if (crlib_transform(h, nullptr, 0, &out, &outLength) != CRLIB_OK || !out) return false;
    const bool ok = outLength == 32;
    if (ok) std::memcpy(out32, out, 32);
    wipeSecret(out, static_cast<std::size_t>(outLength));
    std::free(out);
    return ok;
}

}  // namespace

int hkdfSha256(const std::uint8_t* salt, std::size_t saltLength, const std::uint8_t* ikm, std::size_t ikmLength,
               const std::uint8_t* info, std::size_t infoLength, std::uint8_t* okm, std::size_t okmLength) {
    if (okmLength > 255 * 32) return kAuthKeyDerivation;
    Handle h("sha256");
    if (!h.get() || setInt(h.get(), CTRL_OPERATION, OP_MAC) != CRLIB_OK) return kAuthDigestSetup;
    // An empty salt is a block of zeros (RFC 5869, 2.2).
    std::uint8_t zeros[32] = {};
    if (saltLength == 0) {
        salt = zeros;
        saltLength = sizeof zeros;
    }
    std::uint8_t prk[32];
    int result = kAuthOk;
    if (setKey(h.get(), salt, saltLength) != CRLIB_OK || !digestOnce(h.get(), ikm, ikmLength, prk) ||
        setKey(h.get(), prk, sizeof prk) != CRLIB_OK) {
        result = kAuthKeyDerivation;
    }
    std::vector<std::uint8_t> block;
    std::uint8_t t[32];
    std::size_t done = 0;
    for (std::uint8_t n = 1; result == kAuthOk && done < okmLength; ++n) {
        // T(n) = HMAC(PRK, T(n-1) | info | n), T(0) empty.
        block.assign(t, t + (n == 1 ? 0 : 32));
        block.insert(block.end(), info, info + infoLength);
        block.push_back(n);
        if (!digestOnce(h.get(), block.data(), block.size(), t)) {
            result = kAuthKeyDerivation;
            break;
        }
        const std::size_t take = std::min<std::size_t>(32, okmLength - done);
        std::memcpy(okm + done, t, take);
        done += take;
    }
    wipeSecret(prk, sizeof prk);
    wipeSecret(t, sizeof t);
    if (!block.empty()) wipeSecret(block.data(), block.size());
    if (result != kAuthOk) wipeSecret(okm, okmLength);
    return result;
}

int sha256Digest(const std::uint8_t* data, std::size_t length, std::uint8_t* out32) {
    Handle h("sha256");
    if (!h.get() || setInt(h.get(), CTRL_OPERATION, OP_HASH) != CRLIB_OK) return kAuthKeyDerivation;
    return digestOnce(h.get(), data, length, out32) ? kAuthOk : kAuthKeyDerivation;
}

}  // namespace corvan::client
