#include "tools/braidkit/utf8_check.h"

#include <cstring>

namespace corvan::braidkit {

bool Utf8Check::feed(const char* data, std::size_t size) {
    if (bad_) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const auto* end = p + size;
    while (p != end) {
        if (need_ == 0) {
            // Plain ASCII eight bytes at a time: the common case in logs.
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if ((word & 0x8080808080808080ULL) != 0) break;
                p += 8;
            }
            if (p == end) break;
            const unsigned char c = *p++;
            if (c < 0x80) continue;
            lo_ = 0x80;
            hi_ = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                need_ = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                need_ = 2;
                if (c == 0xE0) lo_ = 0xA0;  // overlong
                if (c == 0xED) hi_ = 0x9F;  // surrogates
            } else if (c >= 0xF0 && c <= 0xF4) {
                need_ = 3;
                if (c == 0xF0) lo_ = 0x90;  // overlong
                if (c == 0xF4) hi_ = 0x8F;  // above U+10FFFF
            } else {
                bad_ = true;
                return false;
            }
        } else {
            const unsigned char c = *p++;
            if (c < lo_ || c > hi_) {
                bad_ = true;
                return false;
            }
            lo_ = 0x80;
            hi_ = 0xBF;
            --need_;
        }
    }
    return true;
}

}  // namespace corvan::braidkit
