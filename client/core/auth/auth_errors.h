// Texts of the authentication error codes: 0 to 16 for the protocol checks,
// 1000 to 1018 for the certificate road, 1363 to 1375 for certificate
// validation. Every other code reads "UNKNOWN ERROR".
#pragma once

#include <cstddef>
#include <string>

namespace corvan::client {

inline constexpr std::size_t kAuthErrorTextCapacity = 200;

std::string authErrorText(int code);
// Clears the kAuthErrorTextCapacity-byte buffer and writes the text into it
// (always terminated).
void authErrorText(int code, char* buffer);

}  // namespace corvan::client
