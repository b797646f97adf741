#include "token/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>

#include "common/code_page_setting.h"
#include "common/settings.h"

namespace corvan::token {

std::string ansiCodePage() {
    try {
        return common::configuredAnsiCodePage();
    } catch (const common::SettingsError&) {
        // A malformed configuration stops every program at its start with
        // the file and line; a conversion on the way keeps the default.
        return common::kDefaultAnsiCodePage;
    }
}

namespace {

// One iconv conversion descriptor for the length of a conversion.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    void reset() {
        if (ok()) iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }

    // Converts the whole input; false at the first byte sequence it cannot
    // convert (in then points at it).
    bool run(const char*& in, std::size_t& inLeft, std::string& out) {
        char buffer[64];
        while (inLeft > 0) {
            char* o = buffer;
            std::size_t oLeft = sizeof buffer;
            char* i = const_cast<char*>(in);
            const std::size_t r = iconv(cd_, &i, &inLeft, &o, &oLeft);
            out.append(buffer, sizeof buffer - oLeft);
            in = i;
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
        }
        return true;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::u16string ansiToUtf16(std::string_view text) {
    std::u16string result;
    Converter converter("UTF-16LE", ansiCodePage());
    if (!converter.ok()) {
        for (unsigned char c : text) result.push_back(c);
        return result;
    }
    std::string bytes;
    const char* in = text.data();
    std::size_t left = text.size();
    while (!converter.run(in, left, bytes)) {
        // An undefined byte: keep its value as the code unit.
        bytes.push_back(*in);
        bytes.push_back('\0');
        ++in;
        --left;
    }
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        result.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return result;
}

std::string utf16ToAnsi(std::u16string_view text) {
    std::string result;
    Converter converter(ansiCodePage(), "UTF-16LE");
    for (char16_t unit : text) {
        // One code unit at a time, so that an unpaired or unmappable unit
        // costs one "?" and nothing else.
        const char bytes[2] = {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        const char* in = bytes;
        std::size_t left = 2;
        std::string out;
        if (converter.ok() && converter.run(in, left, out)) {
            result += out;
        } else {
            result.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
            converter.reset();
        }
    }
    return result;
}

std::string utf16ToAnsiWhole(std::u16string_view text, std::size_t maxBytes) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A surrogate pair is one character: both units or neither.
        std::size_t units = 1;
        if (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            units = 2;
        }
        const std::string piece = utf16ToAnsi(text.substr(i, units));
        if (result.size() + piece.size() > maxBytes) break;
        result += piece;
        i += units - 1;
    }
    return result;
}

std::u16string cutUtf16(std::u16string text, std::size_t maxUnits) {
    if (text.size() <= maxUnits) return text;
    text.resize(maxUnits);
    // Never end on the first half of a surrogate pair.
    if (!text.empty() && text.back() >= 0xD800 && text.back() < 0xDC00) text.pop_back();
    return text;
}

}  // namespace corvan::token
