// Report lengths from a HID report descriptor, counted as the HID class
// capabilities count them: the longest report of each kind in bytes, plus
// one byte for the report id (also when the device numbers no reports).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvan::platform {

struct HidReportLengths {
    size_t input = 0;
    size_t output = 0;
    size_t feature = 0;
    bool numberedReports = false;  // the descriptor declares report ids
};

// False for a descriptor that is cut short, nests Push beyond its stack, or
// declares a report longer than 65535 bytes.
bool parseReportLengths(std::span<const uint8_t> descriptor, HidReportLengths& out);

}  // namespace corvan::platform
