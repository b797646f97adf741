#include "client/core/wide_text.h"

#include <iconv.h>

#include <cstring>
#include <string>

#include "common/code_page_setting.h"

namespace corvan::client {

namespace {

// iconv's name of a code page; throws where the setting cannot be read.
std::string codePageName(unsigned codePage) {
    switch (codePage) {
        case kCodePageAnsi:
        case kCodePageThreadAnsi: return common::configuredAnsiCodePage();
        case kCodePageUtf8: return "UTF-8";
        default: return "CP" + std::to_string(codePage);
    }
}

// The code point that starts at p (a lone surrogate counts as U+FFFD);
// p moves past it.
char32_t nextCodePoint(const char16_t*& p) {
    const char32_t unit = *p++;
    if (unit < 0xD800 || unit > 0xDFFF) return unit;
    if (unit <= 0xDBFF && *p >= 0xDC00 && *p <= 0xDFFF) return 0x10000 + ((unit - 0xD800) << 10) + (*p++ - 0xDC00);
    return 0xFFFD;
}

std::string utf8Of(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

class Converter {
public:
    explicit Converter(const std::string& to) : cd_(::iconv_open(to.c_str(), "UTF-8")) {}
    ~Converter() {
        if (ok()) ::iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // One character's bytes in the code page; false when it lacks the character.
    bool convert(const std::string& utf8, std::string& out) {
        char buffer[32];
        char* in = const_cast<char*>(utf8.data());
        std::size_t inLeft = utf8.size();
        char* to = buffer;
        std::size_t toLeft = sizeof buffer;
        if (::iconv(cd_, &in, &inLeft, &to, &toLeft) == static_cast<std::size_t>(-1)) {
            ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
            return false;
        }
        out.append(buffer, sizeof buffer - toLeft);
        return true;
    }

    // The bytes that return a stateful code page to its initial state.
    void finish(std::string& out) {
        char buffer[32];
        char* to = buffer;
        std::size_t toLeft = sizeof buffer;
        if (::iconv(cd_, nullptr, nullptr, &to, &toLeft) != static_cast<std::size_t>(-1))
            out.append(buffer, sizeof buffer - toLeft);
    }

private:
    iconv_t cd_;
};

}  // namespace

char* wideToMultiByte(char* dst, const char16_t* src, int dstBytes, unsigned codePage) {
    if (dst == nullptr || src == nullptr || dstBytes < 1) return nullptr;
    dst[0] = '\0';
    std::string name;
    try {
        name = codePageName(codePage);
    } catch (...) {
        return nullptr;  // a configuration that cannot be read names no code page
    }
    Converter converter(name);
    if (!converter.ok()) return nullptr;

    // Built apart and copied whole, so that a text that does not fit leaves
    // no part of itself (nor half a character) in dst.
    const std::size_t room = static_cast<std::size_t>(dstBytes) - 1;  // the NUL's byte kept
    std::string out;
    for (const char16_t* p = src; *p != u'\0' && out.size() <= room;) {
        const char32_t c = nextCodePoint(p);
        // A character the code page lacks: "?" (a code page without one fails).
        if (!converter.convert(utf8Of(c), out) && !converter.convert("?", out)) return nullptr;
    }
    converter.finish(out);
    if (out.size() > room) return nullptr;
    std::memcpy(dst, out.data(), out.size());
    dst[out.size()] = '\0';
    return dst;
}

}  // namespace corvan::client
