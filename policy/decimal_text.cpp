#include "policy/decimal_text.h"

namespace corvan::policy {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Sign and magnitude of the leading decimal of text; false without digits or
// when the magnitude exceeds limit.
bool readMagnitude(std::string_view text, std::uint64_t limit, bool& negative, std::uint64_t& magnitude) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t firstDigit = i;
    magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (!overflow) {
            magnitude = magnitude * 10 + std::uint64_t(text[i] - '0');
            if (magnitude > limit) overflow = true;
        }
    }
    return i != firstDigit && !overflow;
}

}  // namespace

std::optional<std::uint32_t> parseDecimalU32(std::string_view text) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!readMagnitude(text, 0xFFFFFFFFull, negative, magnitude)) return std::nullopt;
    const auto value = static_cast<std::uint32_t>(magnitude);
    return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

std::optional<std::int32_t> parseDecimalI32(std::string_view text) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!readMagnitude(text, 0x80000000ull, negative, magnitude)) return std::nullopt;
    if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
    if (magnitude > 0x7FFFFFFFull) return std::nullopt;
    return static_cast<std::int32_t>(magnitude);
}

std::string decimalText(std::uint32_t value) {
    return std::to_string(value);
}

}  // namespace corvan::policy
