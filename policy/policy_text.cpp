#include "policy/policy_text.h"

#include <iconv.h>

#include <cerrno>
#include <limits>
#include <stdexcept>


namespace corvan::policy {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::uint32_t byteSwap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Splits at every separator; empty parts are kept, so "a-" gives "a", "".
std::vector<std::string_view> splitKeepEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// An end-text decimal: blanks around it and an optional "+", digits only,
// within 64 bits; only its low 32 bits are used. Anything else reads as 0.
std::uint32_t readAddressDecimal(std::string_view text) {
    text = trimmed(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return static_cast<std::uint32_t>(value);
}

// The dotted form of an end-text decimal (first octet most significant).
std::string dottedOfDecimal(std::string_view text) {
    return common::CommonTools::Dw2Ip(byteSwap32(readAddressDecimal(text)));
}

std::string join(std::string_view a, char separator, std::string_view b) {
    std::string out(a);
    out += separator;
    out.append(b);
    return out;
}

// Appends code point cp as UTF-8.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;

// Reads one UTF-8 sequence at text[pos]; returns its code point and moves
// pos past it, or returns nullopt and moves pos past one malformed byte.
// Overlong forms, surrogates and values beyond U+10FFFF are malformed.
std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return std::nullopt;
    }
    if (text.size() - pos < length) {
        ++pos;
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = byte(pos + i);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return std::nullopt;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return std::nullopt;
    }
    pos += length;
    return cp;
}

// An iconv descriptor that is closed when it goes.
class Converter {
public:
    Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts the whole input; nullopt when iconv refuses any of it.
    std::optional<std::string> convert(std::string_view in) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        std::string out(in.size() * 4 + 16, '\0');
        char* inPtr = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        char* outPtr = out.data();
        std::size_t outLeft = out.size();
        while (inLeft > 0) {
            if (iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1)) {
                if (errno != E2BIG) return std::nullopt;
                const std::size_t used = out.size() - outLeft;
                out.resize(out.size() * 2);
                outPtr = out.data() + used;
                outLeft = out.size() - used;
            }
        }
        out.resize(out.size() - outLeft);
        return out;
    }

private:
    iconv_t cd_;
};

}  // namespace

AnsiCodePage::AnsiCodePage() : AnsiCodePage(common::configuredAnsiCodePage()) {}

AnsiCodePage::AnsiCodePage(std::string_view name) : name_(name) {
    Converter probe(name_, "UTF-8");
    if (!probe.ok()) throw std::invalid_argument("unknown code page \"" + name_ + "\"");
}

std::string AnsiCodePage::encode(std::string_view utf8) const {
    // One character at a time, so that a character the code page lacks
    // becomes "?" and the rest still converts.
    Converter converter(name_, "UTF-8");
    std::string out;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::size_t start = pos;
        const auto cp = nextCodePoint(utf8, pos);
        if (!cp) {
            out += '?';
            continue;
        }
        const auto encoded = converter.convert(utf8.substr(start, pos - start));
        out += encoded ? *encoded : std::string("?");
    }
    return out;
}

std::u16string AnsiCodePage::decodeToUtf16(std::string_view bytes) const {
    Converter converter("UTF-16LE", name_);
    std::u16string out;
    for (char c : bytes) {
        const auto decoded = converter.convert(std::string_view(&c, 1));
        if (!decoded || decoded->empty()) {
            out += static_cast<char16_t>(kReplacement);
            continue;
        }
        for (std::size_t i = 0; i + 1 < decoded->size(); i += 2) {
            out += static_cast<char16_t>(static_cast<unsigned char>((*decoded)[i]) |
                                         (static_cast<unsigned char>((*decoded)[i + 1]) << 8));
        }
    }
    return out;
}

PolicyWizardCommon::PolicyWizardCommon() : codePage_() {}

PolicyWizardCommon::PolicyWizardCommon(std::string_view codePage) : codePage_(codePage) {}

PolicyWizardCommon::~PolicyWizardCommon() = default;

std::string PolicyWizardCommon::endPointDisplayText(std::string_view text, std::uint16_t kind) const {
    switch (kind) {
        case 0:
            if (text == "UseRs:AnY") return "Any User";
            return std::string(text);
        case 2:
            return dottedOfDecimal(text);
        case 3: {
            if (text.find('-') != std::string_view::npos) {
                const auto parts = splitKeepEmpty(text, '-');
                return join(dottedOfDecimal(parts[0]), '-', dottedOfDecimal(parts[1]));
            }
            if (text.find('/') != std::string_view::npos) {
                const auto parts = splitKeepEmpty(text, '/');
                return join(dottedOfDecimal(parts[0]), '/', parts[1]);
            }
            return std::string(text);
        }
        case 4:
            return "Any";
        default:
            return std::string(text);
    }
}

std::string PolicyWizardCommon::endPointValueText(std::string_view text, std::uint16_t kind) const {
    switch (kind) {
        case 3:
            for (char separator : {'-', '/'}) {
                if (text.find(separator) != std::string_view::npos) {
                    const auto parts = splitKeepEmpty(text, separator);
                    return join(parts[0], separator, parts[1]);
                }
            }
            return std::string(text);
        case 4:
            return std::string();
        default:
            return std::string(text);
    }
}

std::string PolicyWizardCommon::policyTypeText(std::uint16_t policyType) const {
    return policyType == 3 ? "Firewall" : "Tunnel";
}

std::string PolicyWizardCommon::statusText(std::uint8_t enablity) const {
    return enablity == 1 ? "Enable" : "Disable";
}

std::u16string PolicyWizardCommon::toWideChars(std::string_view text) const {
    return codePage_.decodeToUtf16(codePage_.encode(text));
}

void PolicyWizardCommon::fillEndTypePairs(std::vector<EndTypePair>& allowed,
                                          std::vector<EndTypePair>* anyNetwork) const {
    static constexpr EndTypePair kAllowed[] = {{0, 0}, {0, 2}, {0, 3}, {2, 0}, {2, 2},
                                               {2, 3}, {3, 0}, {3, 2}, {3, 3}};
    static constexpr EndTypePair kAnyNetwork[] = {{0, 4}, {2, 4}, {3, 4}, {4, 0}, {4, 2}, {4, 3}, {4, 4}};
    allowed.insert(allowed.end(), std::begin(kAllowed), std::end(kAllowed));
    if (anyNetwork != nullptr)
        anyNetwork->insert(anyNetwork->end(), std::begin(kAnyNetwork), std::end(kAnyNetwork));
}

std::string PolicyWizardCommon::serviceDisplayName(std::string_view service) const {
    const auto parts = splitKeepEmpty(service, ':');
    std::string protocol(trimmed(parts[0]));
    for (char& c : protocol) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const int port = parts.size() > 1 ? readDecimalInt(parts[1]).value_or(0) : 0;

    if (protocol.empty() || protocol == "ANY") return "ANY";
    if (protocol == "ICMP") return "ICMP";
    if (protocol == "TCP") {
        switch (port) {
            case 22:
                return "SSH";
            case 53:
                return "DNS";
            case 80:
                return "HTTP";
            case 443:
                return "HTTPS";
            case 1433:
                return "MS-SQL";
            case 3389:
                return "RDP";
            case 5900:
                return "VNC";
            default:
                break;
        }
    }
    if (protocol == "UDP" && port == 514) return "SYSLOG";
    return std::string(service);
}

bool PolicyWizardCommon::isValidSubnet(std::string_view address, std::string_view prefix) const {
    const auto length = readDecimalInt(prefix);
    const bool prefixInRange = length && *length >= 1 && *length <= 31;
    if (address == "255.255.255.255" && prefixInRange) return true;
    if (!common::CommonTools::isValidIpText(address) || !prefixInRange) return false;
    // prefixToMask reads the prefix the same way, so "08" is checked
    // against the mask of 8 and not against an all-ones mask.
    const std::uint32_t mask = common::CommonTools::Ip2Dw(prefixToMask(prefix));
    const std::uint32_t value = common::CommonTools::Ip2Dw(address);
    return (value & mask) == value;
}

std::string PolicyWizardCommon::prefixToMask(std::string_view prefix) const {
    const auto length = readDecimalInt(prefix);
    if (!length || *length < 0 || *length > 31) return "255.255.255.255";
    // Ones in the first n bits; Dw2Ip writes the least significant byte
    // first, so the mask is built with its first octet in the low byte.
    const std::uint32_t msbFirst = *length == 0 ? 0u : ~0u << (32 - *length);
    return common::CommonTools::Dw2Ip(byteSwap32(msbFirst));
}

std::optional<std::int32_t> readDecimalInt(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::string charsToQString(const char* text, int maxLength) {
    if (text == nullptr || maxLength <= 0) return std::string();
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(maxLength) && text[length] != '\0') ++length;
    const std::string_view bytes(text, length);
    std::string out;
    out.reserve(length);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto cp = nextCodePoint(bytes, pos);
        appendUtf8(out, cp ? *cp : kReplacement);
    }
    return out;
}

}  // namespace corvan::policy
