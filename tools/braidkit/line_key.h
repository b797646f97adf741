// The sort key of a log line: the service starts each line with the value of
// its process-wide line counter and one blank ("%Ld "), so lines of all the
// per-thread files go back into writing order by that number.
//
// The key is the decimal number at the start of the line after blanks (space
// and tab), with an optional "+". A line that does not start with a number
// (the first line of a file, the "preventing Buffer over run" marker, the
// rest of a wrapped message) has the key 0, and so does a number with a "-"
// before it. Values are 64-bit; more digits than fit saturate at the largest
// value, so such lines still sort after every smaller number.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::braidkit {

std::uint64_t lineKey(const char* text, std::size_t size);

}  // namespace corvan::braidkit
