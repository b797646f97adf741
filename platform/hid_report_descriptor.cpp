#include "platform/hid_report_descriptor.h"

#include <algorithm>
#include <map>
#include <vector>

namespace corvan::platform {

namespace {

struct Globals {
    uint32_t reportSize = 0;
    uint32_t reportCount = 0;
    uint32_t reportId = 0;
};

constexpr size_t kMaxPush = 16;
constexpr uint64_t kMaxReportBytes = 65535;

}  // namespace

bool parseReportLengths(std::span<const uint8_t> d, HidReportLengths& out) {
    out = {};
    Globals g;
    std::vector<Globals> stack;
    // Bits per report id for input (0), output (1) and feature (2) reports.
    std::map<uint32_t, uint64_t> bits[3];
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t prefix = d[i];
        if (prefix == 0xFE) {  // long item: size, tag, data
            if (d.size() - i < 3) return false;
            const size_t size = d[i + 1];
            if (d.size() - i - 3 < size) return false;
            i += 3 + size;
            continue;
        }
        size_t size = prefix & 3u;
        if (size == 3) size = 4;
        if (d.size() - i - 1 < size) return false;
        uint32_t value = 0;
        for (size_t k = 0; k < size; ++k) value |= static_cast<uint32_t>(d[i + 1 + k]) << (8 * k);
        const uint8_t type = (prefix >> 2) & 3u;
        const uint8_t tag = prefix >> 4;
        i += 1 + size;
        if (type == 1) {  // global
            switch (tag) {
                case 7: g.reportSize = value; break;
                case 8:
                    g.reportId = value;
                    out.numberedReports = true;
                    break;
                case 9: g.reportCount = value; break;
                case 10:
                    if (stack.size() >= kMaxPush) return false;
                    stack.push_back(g);
                    break;
                case 11:
                    if (stack.empty()) return false;
                    g = stack.back();
                    stack.pop_back();
                    break;
                default: break;
            }
        } else if (type == 0) {  // main
            int kind = tag == 8 ? 0 : tag == 9 ? 1 : tag == 11 ? 2 : -1;
            if (kind < 0) continue;
            uint64_t& b = bits[kind][g.reportId];
            b += static_cast<uint64_t>(g.reportSize) * g.reportCount;
            if (b > kMaxReportBytes * 8) return false;
        }
    }
    size_t* lengths[3] = {&out.input, &out.output, &out.feature};
    for (int k = 0; k < 3; ++k) {
        uint64_t longest = 0;
        for (const auto& [id, b] : bits[k]) longest = std::max(longest, (b + 7) / 8);
        *lengths[k] = longest == 0 ? 0 : static_cast<size_t>(longest) + 1;
    }
    return true;
}

}  // namespace corvan::platform
