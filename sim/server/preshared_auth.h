// The server's side of the pre-shared login, for the server simulator. It
// shares no code with the client: AES, HKDF and SHA-256 come from OpenSSL.
// It serves the kinds whose request block is two-key triple AES in CBC with
// IV = the client nonce (a User Security File, and a Tovi2 token whose two key
// slots hold the halves of the key), and checks the response sealed the same
// way under session key 1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvan::sim {

class PresharedServerAuth {
public:
    // tripleKey: outer AES key (0-15) and middle AES key (16-31).
    explicit PresharedServerAuth(const std::array<std::uint8_t, 32>& tripleKey);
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
    // the one-time-password digest when otpField is given).
    bool checkResponse(const std::uint8_t* payload, std::size_t length, const std::uint8_t* otpField,
                       std::string& error);

    std::uint32_t userId() const { return userId_; }
    std::uint32_t machineId() const { return machineId_; }
    const std::array<std::uint8_t, 96>& sessionKeys() const { return keys_; }

private:
    std::array<std::uint8_t, 32> key_;
    std::uint32_t userId_ = 0, machineId_ = 0, x_ = 0;
    std::array<std::uint8_t, 16> nc_{}, ns_{};
    std::array<std::uint8_t, 32> kc_{}, ks_{};
    std::array<std::uint8_t, 96> keys_{};
};

}  // namespace corvan::sim
