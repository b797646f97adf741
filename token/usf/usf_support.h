// Small pieces the User Security File code is built from: the scrambling
// stream, the random bytes of new files, and the ANSI code page conversion
// of the module name.
#pragma once

#include "token/code_page.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvan::token {

// XORs byte i of data with rand() mod 255 of the i-th draw of the Microsoft
// run-time generator after srand(seed). The same call scrambles and
// unscrambles. This is the file format, not protection.
void usfScramble(std::uint16_t seed, std::uint8_t* data, std::size_t length);

// Fills the buffer from the process's GRandomGenerator; false when it
// failed (the buffer is then unspecified).
bool usfRandomBytes(std::uint8_t* buffer, std::size_t length);

}  // namespace corvan::token
