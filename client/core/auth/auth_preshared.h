// AuthPreshared: the login with a pre-shared zone key. The key sits in a
// Tovi2 token's two key slots, in a Tovi3 token's zone key slot, or (for a
// User Security File) is handed in as 32 bytes by setPresharedKey. The kind
// of the login object chooses the ciphers:
//
//   kind   request and auth-message block        response block
//   Tovi2  in-token triple cipher (slots A, B),  triple AES, key 1, IV = Nc
//          CBC with IV = Nc
//   Tovi3  the token's block cipher, zone slot   "vesk2fast" CBC, key 1, IV = Nc
//   USF    triple AES with the pre-shared key,   triple AES, key 1, IV = Nc
//          CBC with IV = Nc
//
// Session keys: HKDF-SHA-256 with salt = info = Nc | Ns and input keying
// material Kc | Ks (| the 16-byte one-time-password field when one is
// given); keys 1, 2 and 3 are the 96 output bytes in order.
//
// The algorithm library must be initialised (crlib_init) before prepare.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "client/core/auth/auth_type.h"
#include "crypto/tovi_triple_cipher.h"
#include "crypto/triple_aes.h"
#include "token/token_cipher_adapter.h"

namespace corvan::client {

// Request, auth message and response sizes of the pre-shared road.
inline constexpr std::size_t kPresharedRequestSize = 86;
inline constexpr std::size_t kPresharedAuthMessageMin = 84;
inline constexpr std::size_t kPresharedResponseSize = 36;
inline constexpr std::size_t kPresharedResponseOtpSize = 44;
inline constexpr std::uint16_t kPresharedRequestTag = 423;

// The text raised by prepare when a User Security File login has no key.
inline constexpr const char* kNoPresharedKeyText = "The User Security File holds no zone key for this login.";

inline std::size_t responseLength(bool withOtp) {
    return withOtp ? kPresharedResponseOtpSize : kPresharedResponseSize;
}

class AuthPreshared : public AuthType {
public:
    AuthPreshared();
    ~AuthPreshared() override;

    int prepare(std::uint32_t userId, std::uint32_t serverAddress, std::uint32_t machineId, int keySlotA,
                int keySlotB, token::LoginType* login, const std::uint8_t* certHash,
                const std::string& passphrase, bool flag) override;
    int writeClientIdentity(std::uint8_t* out, std::size_t& length) override;
    int readServerHello(const std::uint8_t* data, std::size_t length) override;
    int buildAuthRequest(std::uint8_t* out, std::size_t& length) override;
    int processAuthMessage(const std::uint8_t* payload, std::size_t length) override;
    int buildAuthResponse(std::uint8_t* out, const std::uint8_t* otpField) override;
    int getSessionKey1(std::uint8_t* out, std::size_t length) override;
    int getSessionKey2(std::uint8_t* out, std::size_t length) override;
    int getSessionKey3(std::uint8_t* out, std::size_t length) override;
    int setPresharedKey(const std::uint8_t* key) override;

private:
    int kind() const;
    // The request and auth-message block cipher of the login's kind, IV = Nc.
    void encryptBlock(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
    void decryptBlock(const std::uint8_t* in, std::uint8_t* out, std::size_t length);
    int copyKey(const std::array<std::uint8_t, kSessionKeySize>& key, std::uint8_t* out, std::size_t length);

    std::unique_ptr<token::LoginTypeCipherPort> port_;
    crypto::ToviTripleCipher tokenCipher_;
    crypto::TripleAes tripleAes_;
    std::optional<std::array<std::uint8_t, 32>> presharedKey_;
    crypto::CryptoHandle* vesk_ = nullptr;  // "vesk2fast", owned, Tovi3 only
};

}  // namespace corvan::client
