// Decimal numbers as the stored policy texts carry them, read the way the
// C library's strtoul/strtol read base 10: leading white space, one optional
// sign, then digits; reading stops at the first character that is not a
// digit. A minus sign on an unsigned number negates it modulo 2^32.
// No digit at all, or a magnitude that does not fit, is an error (nullopt).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::policy {

std::optional<std::uint32_t> parseDecimalU32(std::string_view text);
std::optional<std::int32_t> parseDecimalI32(std::string_view text);

// The unsigned decimal of a number, no sign and no leading zeros.
std::string decimalText(std::uint32_t value);

}  // namespace corvan::policy
