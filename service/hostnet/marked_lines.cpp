#include "service/hostnet/marked_lines.h"

namespace corvan::service::hostnet {

bool IsMarkedLine(std::string_view line) { return line.find(kHostsMarker) != std::string_view::npos; }

std::string WithMarkedLines(std::string_view text, std::size_t at, const std::vector<std::string>& lines) {
    if (at > text.size()) at = text.size();
    std::string block;
    for (const auto& line : lines) {
        block += line;
        block += " \t";
        block += kHostsMarker;
        block += '\n';
    }
    std::string out(text.substr(0, at));
    if (!block.empty() && at == text.size() && !text.empty() && text.back() != '\n') {
        // The file's unfinished last line: the line break goes before the
        // added lines, and the last added line goes without one.
        block.pop_back();
        out += '\n';
    }
    out += block;
    out.append(text.substr(at));
    return out;
}

std::string WithoutMarkedLines(std::string_view text, std::size_t* removed) {
    std::string out;
    out.reserve(text.size());
    std::size_t count = 0;
    bool lastWasUnfinishedMark = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(start, end - start);
        if (IsMarkedLine(line)) {
            ++count;
            lastWasUnfinishedMark = nl == std::string_view::npos;
        } else {
            out.append(line);
        }
        start = end;
    }
    // The line break the added lines came after was theirs.
    if (lastWasUnfinishedMark && !out.empty() && out.back() == '\n') out.pop_back();
    if (removed) *removed = count;
    return out;
}

}  // namespace corvan::service::hostnet
