// A small, slow model of the log merge for cross-checks: split every input
// into whole lines, then repeatedly scan all current lines for the smallest
// key (first input wins ties). Written apart from the streaming merger.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::braidkit::model {

// Key of the first `window` bytes of a line (the merger keys a line longer
// than its read buffer from the first buffer-full).
inline std::uint64_t key(std::string_view line, std::size_t window) {
    line = line.substr(0, window);
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] == '+') ++i;
    std::size_t digits = i;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    std::string number(line.substr(i, digits - i));
    number.erase(0, std::min(number.find_first_not_of('0'), number.size()));
    if (number.empty()) return 0;
    // Compared as digit strings: more than the largest 64-bit value saturates.
    const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
    if (number.size() > largest.size() || (number.size() == largest.size() && number > largest)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return std::stoull(number);
}

// Whole lines, each ending in "\n" (one is added to a last line without).
inline std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(std::string(text.substr(start)) + "\n");
            break;
        }
        out.emplace_back(text.substr(start, nl + 1 - start));
        start = nl + 1;
    }
    return out;
}

inline std::string merge(const std::vector<std::string>& inputs,
                         std::size_t window = std::numeric_limits<std::size_t>::max()) {
    std::vector<std::vector<std::string>> all;
    for (const auto& input : inputs) all.push_back(lines(input));
    std::vector<std::size_t> next(all.size(), 0);
    std::string out;
    for (;;) {
        std::size_t best = all.size();
        std::uint64_t bestKey = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (next[i] == all[i].size()) continue;
            const std::uint64_t k = key(all[i][next[i]], window);
            if (best == all.size() || k < bestKey) {
                best = i;
                bestKey = k;
            }
        }
        if (best == all.size()) return out;
        out += all[best][next[best]++];
    }
}

}  // namespace corvan::braidkit::model
