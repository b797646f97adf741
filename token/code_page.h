// Text of the system's single-byte ("ANSI") code page to and from the
// UTF-16 the tokens store names in, shared by the token families.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvan::token {

// The system's ANSI code page (an iconv name), read as the policies read it:
// common/code_page_setting.h.
std::string ansiCodePage();

// Converts text of the ANSI code page to UTF-16. Bytes the code page does
// not define become the code unit of the same value.
std::u16string ansiToUtf16(std::string_view text);

// Converts UTF-16 to the ANSI code page; characters it cannot hold become "?".
std::string utf16ToAnsi(std::u16string_view text);

// As utf16ToAnsi, keeping at most maxBytes bytes made of whole characters:
// a name cut to its field never ends inside a character.
std::string utf16ToAnsiWhole(std::u16string_view text, std::size_t maxBytes);

// At most maxUnits code units, never ending inside a surrogate pair.
std::u16string cutUtf16(std::u16string text, std::size_t maxUnits);

}  // namespace corvan::token
