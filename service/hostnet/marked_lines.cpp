#include "service/hostnet/marked_lines.h"

namespace corvan::service::hostnet {

namespace {

// The characters of an instance name (platform/instance.h keeps names to them).
bool instanceNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

bool lineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool IsMarkedLine(std::string_view line) { return line.find(kHostsMarker) != std::string_view::npos; }

std::string MarkedLineInstance(std::string_view line) {
    const std::size_t at = line.rfind(kHostsMarker);
    if (at == std::string_view::npos) return {};
    std::string_view tail = line.substr(at + std::string_view(kHostsMarker).size());
    while (!tail.empty() && lineBlank(tail.back())) tail.remove_suffix(1);
    if (tail.size() < 2 || tail.front() != ' ') return kDefaultInstance;
    tail.remove_prefix(1);
    for (char c : tail)
        if (!instanceNameChar(c)) return kDefaultInstance;
    return std::string(tail);
}

std::string InstanceMark(std::string_view instance) {
    std::string mark = kHostsMarker;
    if (!instance.empty() && instance != kDefaultInstance) {
        mark += ' ';
        mark += instance;
    }
    return mark;
}

std::string WithMarkedLines(std::string_view text, std::size_t at, const std::vector<std::string>& lines,
                            std::string_view instance) {
    if (at > text.size()) at = text.size();
    const std::string mark = InstanceMark(instance);
    std::string block;
    for (const auto& line : lines) {
        block += line;
        block += " \t";
        block += mark;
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

std::string WithoutMarkedLines(std::string_view text, std::size_t* removed, std::string_view instance) {
    if (instance.empty()) instance = kDefaultInstance;
    std::string out;
    out.reserve(text.size());
    std::size_t count = 0;
    bool lastWasUnfinishedMark = false;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(start, end - start);
        if (IsMarkedLine(line) && MarkedLineInstance(line) == instance) {
            ++count;
            lastWasUnfinishedMark = nl == std::string_view::npos;
        } else {
            out.append(line);
            lastWasUnfinishedMark = false;
        }
        start = end;
    }
    // The line break the added lines came after was theirs.
    if (lastWasUnfinishedMark && !out.empty() && out.back() == '\n') out.pop_back();
    if (removed) *removed = count;
    return out;
}

}  // namespace corvan::service::hostnet
