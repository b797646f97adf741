#include "tools/braidkit/line_key.h"

#include <limits>

namespace corvan::braidkit {

std::uint64_t lineKey(const char* text, std::size_t size) {
    const char* p = text;
    const char* end = text + size;
    while (p != end && (*p == ' ' || *p == '\t')) ++p;
    if (p != end && *p == '+') ++p;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (; p != end; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
        if (digit > 9) break;
        if (value > (kMax - digit) / 10) {
            value = kMax;  // saturated; the remaining digits change nothing
        } else {
            value = value * 10 + digit;
        }
    }
    return value;
}

}  // namespace corvan::braidkit
