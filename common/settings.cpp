#include "common/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>

#include "platform/paths.h"
#include "common/simple_ini.h"

namespace corvan::common {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The length of the UTF-8 sequence at s[i], 0 when it is not one (overlong
// forms, surrogates and values past U+10FFFF included).
size_t utf8Sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
}

// Checks the text line by line against the grammar (SimpleIni itself
// skips what it does not understand); throws naming the line.
void checkGrammar(std::string_view text, const std::string& source) {
    size_t lineNo = 0;
    bool inSection = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        ++lineNo;
        const auto fail = [&](const std::string& what) {
            throw SettingsError(source + ": line " + std::to_string(lineNo) + ": " + what);
        };
        for (size_t i = 0; i < raw.size();) {
            const size_t n = utf8Sequence(raw, i);
            if (n == 0) fail("not UTF-8 text");
            i += n;
        }
        if (raw.find('\0') != std::string_view::npos) fail("a zero byte");
        const std::string_view line = trimmed(raw);
        if (!line.empty() && line.front() != ';' && line.front() != '#') {
            if (line.front() == '[') {
                if (line.back() != ']' || trimmed(line.substr(1, line.size() - 2)).empty())
                    fail("a section header must read [name]");
                inSection = true;
            } else {
                const size_t eq = line.find('=');
                if (eq == std::string_view::npos || trimmed(line.substr(0, eq)).empty())
                    fail("expected \"key = value\"");
                if (!inSection)
                    fail("key \"" + std::string(trimmed(line.substr(0, eq))) + "\" outside any section");
            }
        }
        pos = end + 1;
    }
}

std::string sectionKey(std::string_view section, std::string_view key) {
    return "[" + std::string(section) + "] " + std::string(key);
}

}  // namespace

bool parseHexValue(std::string_view text, std::span<std::uint8_t> out) {
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() != 2 * out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            platform::secureWipe(out.data(), out.size());
            return false;
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

std::vector<std::string> secretFileWarnings(const std::filesystem::path& file) {
    std::vector<std::string> out;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return out;
    const auto mode = static_cast<unsigned>(st.st_mode & 07777);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    if ((mode & (S_IROTH | S_IWOTH)) != 0)
        out.push_back(file.string() + " holds secrets but others may read or write it (mode " + octal +
                      "); make it mode 0640");
    if ((mode & S_IWGRP) != 0)
        out.push_back(file.string() + " holds secrets but its group may change it (mode " + octal +
                      "); make it mode 0640");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        out.push_back(file.string() + " holds secrets but is owned by user " + std::to_string(st.st_uid) +
                      ", neither root nor the running user");
    return out;
}

Settings Settings::parse(std::string_view text, const std::string& source) {
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    checkGrammar(text, source);

    Settings out;
    out.source_ = source;
    CSimpleIniA ini;  // case-insensitive names
    ini.SetUnicode(true);
    ini.SetMultiKey(true);  // every value of a repeated key stays reachable, to be wiped
    ini.SetMultiLine(false);
    ini.SetQuotes(true);
    if (ini.LoadData(text.data(), text.size()) < 0) throw SettingsError(source + ": cannot be parsed");

    CSimpleIniA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto& section : sections) {
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(section.pItem, keys);
        auto& target = out.values_[lowered(section.pItem)];
        for (const auto& key : keys) {
            CSimpleIniA::TNamesDepend values;
            ini.GetAllValues(section.pItem, key.pItem, values);
            const CSimpleIniA::Entry* last = nullptr;
            for (const auto& v : values)
                if (last == nullptr || v.nOrder >= last->nOrder) last = &v;
            if (last != nullptr) target[lowered(key.pItem)].assign(last->pItem);
            // SimpleIni parses in place: the values live in its own copy of
            // the text, which it frees without wiping.
            for (const auto& v : values) platform::secureWipe(const_cast<char*>(v.pItem), std::strlen(v.pItem));
        }
    }
    ini.Reset();
    return out;
}

Settings Settings::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw SettingsError(file.string() + ": cannot be read: " + std::strerror(err));
    }
    platform::SecureBytes text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.insert(text.end(), chunk, chunk + in.gcount());
        if (in.eof()) break;
    }
    platform::secureWipe(chunk, sizeof chunk);
    if (in.bad()) throw SettingsError(file.string() + ": cannot be read");

    Settings out = parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), file.string());
    out.warnings_ = secretFileWarnings(file);
    static std::mutex mutex;
    static std::set<std::string> warned;
    std::lock_guard<std::mutex> lock(mutex);
    if (!out.warnings_.empty() && warned.insert(file.string()).second)
        for (const auto& w : out.warnings_) std::cerr << "warning: " << w << "\n";
    return out;
}

Settings Settings::loadDefault() { return load(platform::Paths::configFile()); }

std::optional<platform::SecretString> Settings::get(std::string_view section, std::string_view key) const {
    const auto s = values_.find(lowered(section));
    if (s == values_.end()) return std::nullopt;
    const auto k = s->second.find(lowered(key));
    if (k == s->second.end()) return std::nullopt;
    return k->second;
}

bool Settings::has(std::string_view section, std::string_view key) const { return get(section, key).has_value(); }

platform::SecretString Settings::require(std::string_view section, std::string_view key) const {
    auto value = get(section, key);
    if (!value) throw SettingsError(source_ + ": no value for " + sectionKey(section, key));
    if (value->empty()) throw SettingsError(source_ + ": the value of " + sectionKey(section, key) + " is empty");
    return std::move(*value);
}

}  // namespace corvan::common
