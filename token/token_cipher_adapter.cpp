#include "token/token_cipher_adapter.h"

#include <cstring>

namespace corvan::token {

int LoginTypeCipherPort::EncryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                                      std::uint16_t len) {
    if (!login_) return kNoLogin;
    return login_->EncryptBlock(slot, in, out, len);
}

int LoginTypeCipherPort::DecryptBlock(std::uint8_t slot, const std::uint8_t* in, std::uint8_t* out,
                                      std::uint16_t len) {
    if (!login_) return kNoLogin;
    return login_->DecryptBlock(slot, in, out, len);
}

void LoginTypeCipherPort::GetErrorText(int code, char* text) {
    if (!text) return;
    // LoginType writes its text without a guaranteed terminator: start from
    // an empty buffer and close it at the port's capacity.
    std::memset(text, 0, crypto::kTokenErrorTextCapacity);
    if (login_) login_->GetErrorText(code, text);
    text[crypto::kTokenErrorTextCapacity - 1] = '\0';
}

}  // namespace corvan::token
