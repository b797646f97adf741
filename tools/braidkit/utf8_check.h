// A streaming UTF-8 well-formedness check. Log text is copied byte for byte
// and never transcoded; the check only lets the merger warn once about a file
// in another encoding (windows-1252 from an older service, for instance).
//
// Bytes may be fed in pieces of any size: a sequence split between two
// pieces is carried over. A line end inside a sequence, an overlong form, a
// surrogate or a value above U+10FFFF makes the text ill-formed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::braidkit {

class Utf8Check {
public:
    // Feeds the next bytes; returns false once the text seen so far is
    // ill-formed (and from then on).
    bool feed(const char* data, std::size_t size);
    // True when the text ended on a sequence boundary and was well-formed.
    bool finish() const { return !bad_ && need_ == 0; }
    bool bad() const { return bad_; }

private:
    std::uint8_t need_ = 0;   // continuation bytes still expected
    std::uint8_t lo_ = 0x80;  // allowed range of the next continuation byte
    std::uint8_t hi_ = 0xBF;
    bool bad_ = false;
};

}  // namespace corvan::braidkit
