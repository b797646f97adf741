// Wide (UTF-16) text into the 8-bit text of a code page, into a caller's
// buffer of fixed size: the one conversion the technical report and the
// session core make of a wide text they hand to a narrow interface.
#pragma once

namespace corvan::client {

// Code pages by their Windows numbers.
inline constexpr unsigned kCodePageAnsi = 0;        // the system's ANSI code page (the setting)
inline constexpr unsigned kCodePageThreadAnsi = 3;  // the thread's ANSI code page: the same setting here
inline constexpr unsigned kCodePageUtf8 = 65001;    // UTF-8, the form of file names on this system
// Any other number N is iconv's "CPN" (1250 to 1258, 437, 850, 932, ...).

// Converts the NUL-terminated UTF-16 text src into dst, NUL included, in at
// most dstBytes bytes, and returns dst; returns null:
//   - for bad arguments (dst or src null, or dstBytes below 1), dst untouched;
//   - for a failed conversion (the text and its NUL do not fit in dstBytes,
//     or the code page is unknown), dst then holds the empty string, never
//     a part of the text.
// A character the code page lacks becomes "?", as in the token's and the
// policies' texts, and a lone surrogate counts as U+FFFD (so "?" where the
// code page lacks that); neither fails the conversion.
char* wideToMultiByte(char* dst, const char16_t* src, int dstBytes, unsigned codePage);

}  // namespace corvan::client
