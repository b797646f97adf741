// Small pieces the User Security File code is built from: the scrambling
// stream, the random bytes of new files, and the ANSI code page conversion
// of the module name.
#pragma once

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

// The system's ANSI code page: the setting CORVAN_ANSI_CODEPAGE (an iconv
// name), windows-1252 by default.
std::string ansiCodePage();

// Converts text of the ANSI code page to UTF-16. Bytes the code page does
// not define become the code unit of the same value.
std::u16string ansiToUtf16(std::string_view text);

// Converts UTF-16 to the ANSI code page; characters it cannot hold become "?".
std::string utf16ToAnsi(std::u16string_view text);

}  // namespace corvan::token
