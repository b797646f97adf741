#include "testsupport/vector_file.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace corvan::testing {
namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

const std::string& VectorRecord::at(const std::string& name) const {
    const auto it = fields.find(name);
    if (it == fields.end())
        throw std::out_of_range("the record at line " + std::to_string(line) + " has no \"" + name + "\"");
    return it->second;
}

std::vector<VectorRecord> parseVectors(const std::string& text, const std::string& source) {
    std::vector<VectorRecord> out;
    VectorRecord current;
    std::size_t lineNo = 0, pos = 0;
    const auto flush = [&] {
        if (!current.fields.empty()) out.push_back(std::move(current));
        current = VectorRecord{};
    };
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string_view line = trimmed(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        ++lineNo;
        if (line.empty()) {
            flush();
            continue;
        }
        if (line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        const std::string name(eq == std::string_view::npos ? std::string_view() : trimmed(line.substr(0, eq)));
        if (name.empty())
            throw std::runtime_error(source + ":" + std::to_string(lineNo) + ": expected \"name = value\"");
        if (current.fields.empty()) current.line = lineNo;
        if (!current.fields.emplace(name, std::string(trimmed(line.substr(eq + 1)))).second)
            throw std::runtime_error(source + ":" + std::to_string(lineNo) + ": \"" + name + "\" given twice");
    }
    flush();
    return out;
}

std::string readTextFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<VectorRecord> readVectorFile(const std::filesystem::path& file) {
    return parseVectors(readTextFile(file), file.string());
}

Bytes readHexFile(const std::filesystem::path& file) { return fromHex(readTextFile(file)); }

}  // namespace corvan::testing
