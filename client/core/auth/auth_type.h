// AuthType: the cryptographic side of one login, as AuthProc sees it. The
// implementation decides how the user's secret is held (a pre-shared zone
// key in a token or a User Security File, or a certificate); AuthProc only
// moves the messages. Every implementation ends with the same three 32-byte
// session keys: key 1 seals configuration payloads, key 2 is their MAC key,
// key 3 the keep-alive key.
//
// The order of use is fixed: prepare, client identity and server hello,
// request, auth message, response, session keys.
//
// Results: 0 is success; other values are authentication error codes (their
// texts: authErrorText). A contract violation (a null buffer, a buffer too
// small) throws AuthTextError instead.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "crypto/crlib.h"
#include "token/login_type.h"

namespace corvan::client {

// The text a login step raises; AuthProc ends the login with it.
class AuthTextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Authentication error codes of the pre-shared road.
inline constexpr int kAuthOk = 0;
inline constexpr int kAuthUserIdEcho = 3;     // the server's block carries another user ID
inline constexpr int kAuthNonceEcho = 4;      // the server's block carries another client nonce
inline constexpr int kAuthNoServer = 6;       // server address 0
inline constexpr int kAuthDigestSetup = 11;   // the digest handle cannot be opened or set up
inline constexpr int kAuthKeyDerivation = 12; // a library failure while deriving or sealing
inline constexpr int kAuthCipherSetup = 15;   // the token cipher handle cannot be opened or set up

inline constexpr std::size_t kSessionKeySize = 32;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kKeyMaterialSize = 32;
inline constexpr std::size_t kOtpFieldSize = 16;
inline constexpr std::size_t kCertHashSize = 20;

class AuthType {
public:
    AuthType() = default;
    virtual ~AuthType();
    AuthType(const AuthType&) = delete;
    AuthType& operator=(const AuthType&) = delete;

    // certHash: 20 bytes or null. flag is unused by the pre-shared road.
    virtual int prepare(std::uint32_t userId, std::uint32_t serverAddress, std::uint32_t machineId, int keySlotA,
                        int keySlotB, token::LoginType* login, const std::uint8_t* certHash,
                        const std::string& passphrase, bool flag) = 0;
    virtual int writeClientIdentity(std::uint8_t* out, std::size_t& length) = 0;
    virtual int readServerHello(const std::uint8_t* data, std::size_t length) = 0;
    // length: the capacity of out on entry, the bytes written on return.
    virtual int buildAuthRequest(std::uint8_t* out, std::size_t& length) = 0;
    virtual int processAuthMessage(const std::uint8_t* payload, std::size_t length) = 0;
    // otpField: 16 bytes or null. out must hold responseLength(otpField != null).
    virtual int buildAuthResponse(std::uint8_t* out, const std::uint8_t* otpField) = 0;
    virtual int getSessionKey1(std::uint8_t* out, std::size_t length) = 0;
    virtual int getSessionKey2(std::uint8_t* out, std::size_t length) = 0;
    virtual int getSessionKey3(std::uint8_t* out, std::size_t length) = 0;
    virtual int setPresharedKey(const std::uint8_t* key) = 0;

protected:
    crypto::CryptoHandle* digest_ = nullptr;  // "sha256", owned
    token::LoginType* login_ = nullptr;       // not owned
    int keySlotA_ = 0;
    int keySlotB_ = 0;
    int zoneKeySlot_ = 0;
    std::uint32_t machineId_ = 0;
    std::uint32_t userId_ = 0;
    std::uint32_t x_ = 0;  // the server address, then the server's session value X
    std::array<std::uint8_t, kNonceSize> nc_{};
    std::array<std::uint8_t, kNonceSize> ns_{};
    std::array<std::uint8_t, kKeyMaterialSize> kc_{};
    std::array<std::uint8_t, kKeyMaterialSize> ks_{};
    std::array<std::uint8_t, kSessionKeySize> sessionKey1_{};
    std::array<std::uint8_t, kSessionKeySize> sessionKey2_{};
    std::array<std::uint8_t, kSessionKeySize> sessionKey3_{};
};

// Wipes a secret so that the compiler cannot drop the stores.
void wipeSecret(void* data, std::size_t length);

// RFC 5869 HKDF over HMAC-SHA-256, computed through the algorithm library
// on a handle opened for this derivation alone (a handle that has finished a
// plain digest carries that state into its next HMAC). Fills okm with
// okmLength bytes (at most 255 * 32). Returns 0, kAuthDigestSetup when the
// handle cannot be opened or switched to HMAC, kAuthKeyDerivation for any
// other library failure.
int hkdfSha256(const std::uint8_t* salt, std::size_t saltLength, const std::uint8_t* ikm, std::size_t ikmLength,
               const std::uint8_t* info, std::size_t infoLength, std::uint8_t* okm, std::size_t okmLength);

// Plain SHA-256 through the algorithm library on a fresh handle; 0 or
// kAuthKeyDerivation.
int sha256Digest(const std::uint8_t* data, std::size_t length, std::uint8_t* out32);

}  // namespace corvan::client
