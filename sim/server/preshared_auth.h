// The server's side of the pre-shared login, for the server simulator. It
// shares no code with the client: AES, HKDF and SHA-256 come from OpenSSL.
// It serves the kinds whose request block is two-key triple AES in CBC with
// IV = the client nonce (a User Security File, and a Tovi2 token whose two key
// slots hold the halves of the key), and checks the response sealed the same
// way under session key 1. For a Tovi3 token it plays the card's slot cipher
// instead, as the simulated card has it: the Vesk2 block core in ECB under
// the zone slot's 32-byte key for the request and the auth message, and the
// response in CBC under session key 1 with IV = the client nonce.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvan::sim {

class PresharedServerAuth {
public:
    static constexpr const char* kOtpMismatch = "one-time password does not match";

    enum class Cipher { TripleAes, Tovi3Slot };
    // key: for TripleAes the outer AES key (0-15) and the middle one (16-31);
    // for Tovi3Slot the zone slot's key.
    explicit PresharedServerAuth(const std::array<std::uint8_t, 32>& key, Cipher cipher = Cipher::TripleAes);
    ~PresharedServerAuth();

    // Faults on demand for the auth message.
    bool spoilUserIdEcho = false;
    bool spoilNonceEcho = false;

    // Reads the 86-byte request (tag 423, user ID, Nc, sealed block). False
    // with a reason when it is malformed or the sealed block disagrees.
    bool readRequest(const std::uint8_t* payload, std::size_t length, std::string& error);
    // The auth-message payload (84 bytes) carrying X, Ns and Ks.
    std::vector<std::uint8_t> buildAuthMessage(std::uint32_t x);
    // Derives the session keys and checks the response (36 bytes, or 44 with
    // the one-time-password digest when otpField is given). A password that
    // does not match sets the error kOtpMismatch.
    bool checkResponse(const std::uint8_t* payload, std::size_t length, const std::uint8_t* otpField,
                       std::string& error);

    std::uint32_t userId() const { return userId_; }
    std::uint32_t machineId() const { return machineId_; }
    const std::array<std::uint8_t, 96>& sessionKeys() const { return keys_; }

private:
    void seal(const std::uint8_t* key, bool chained, const std::uint8_t* in, std::uint8_t* out, std::size_t length,
              bool encrypt);

    std::array<std::uint8_t, 32> key_;
    Cipher cipher_;
    std::uint32_t userId_ = 0, machineId_ = 0, x_ = 0;
    std::array<std::uint8_t, 16> nc_{}, ns_{};
    std::array<std::uint8_t, 32> kc_{}, ks_{};
    std::array<std::uint8_t, 96> keys_{};
};

}  // namespace corvan::sim
