// Hex text for tests: known-answer vectors, golden files, messages.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::testing {

using Bytes = std::vector<std::uint8_t>;

// Hex digits of either case; blanks and line breaks are skipped anywhere.
// Throws std::invalid_argument on any other character or an odd number of
// digits, so a typo in a vector cannot shorten it unnoticed.
Bytes fromHex(std::string_view text);
// Lower-case hex, two digits a byte, nothing between.
std::string toHex(std::span<const std::uint8_t> bytes);
inline std::string toHex(const Bytes& bytes) { return toHex(std::span<const std::uint8_t>(bytes)); }
// The bytes of a text, as they are.
Bytes bytesOf(std::string_view text);

}  // namespace corvan::testing
