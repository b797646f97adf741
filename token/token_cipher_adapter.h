// Lets the crypto library's token-backed triple cipher run its block steps
// through a LoginType: the crypto library only knows TokenCipherPort, and the
// token library (which links the crypto library) supplies this bridge.
#pragma once

#include <cstdint>

#include "crypto/token_cipher_port.h"
#include "token/login_type.h"

namespace corvan::token {

class LoginTypeCipherPort final : public crypto::TokenCipherPort {
public:
    // login is not owned and must outlive the adapter; null is allowed and
    // makes every block step fail with kNoLogin.
    explicit LoginTypeCipherPort(LoginType* login) : login_(login) {}

    // The answer of the block steps without a login object.
    static constexpr int kNoLogin = -1;

    LoginType* login() const { return login_; }

    int EncryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                     std::uint16_t len) override;
    int DecryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                     std::uint16_t len) override;
    // Always leaves a terminated text (empty when the login writes none).
    void GetErrorText(int code, char* text) override;

private:
    LoginType* login_;
};

}  // namespace corvan::token
