#include "common/common_tools.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <climits>
#include <cstring>
#include <iterator>

#include "platform/registry.h"

namespace corvan::common {

CommonTools g_commonTools;

std::string CommonTools::Dw2Ip(std::uint32_t value) {
    return std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
           std::to_string((value >> 16) & 0xFF) + "." + std::to_string(value >> 24);
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An unsigned decimal with optional surrounding white space and an optional
// "+"; anything else, or a value beyond 32 bits, reads as 0.
std::uint32_t readUnsigned(std::string_view part) {
    while (!part.empty() && isSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && isSpace(part.back())) part.remove_suffix(1);
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 0xFFFFFFFFu) return 0;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint32_t CommonTools::Ip2Dw(std::string_view text) {
    std::uint32_t result = 0;
    std::uint64_t weight = 1;  // 256^i; from the fifth part on it is 0 modulo 2^32
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        result += static_cast<std::uint32_t>(readUnsigned(part) * (weight & 0xFFFFFFFFu));
        weight = (weight << 8) & 0x1FFFFFFFFull;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return result;
}

bool CommonTools::isValidIpText(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    int dots = 0;
    unsigned part = 0;
    bool partHasDigit = false;
    for (char c : text) {
        if (c == '.') {
            if (!partHasDigit) return false;  // two dots side by side
            ++dots;
            part = 0;
            partHasDigit = false;
        } else if (c >= '0' && c <= '9') {
            part = part * 10 + static_cast<unsigned>(c - '0');
            if (part > 255) return false;
            partHasDigit = true;
        } else {
            return false;
        }
    }
    return dots == 3;
}

namespace {

struct ProtocolRow {
    const char* name;
    int number;
};

// In table order: protocolNumber takes the first row whose name matches.
constexpr ProtocolRow kProtocols[] = {
    {"ANY", 0},      {"ICMP", 1}, {"TCP", 6}, {"EGP", 8}, {"UDP", 17}, {"HMP", 20},
    {"XNS_IDP", 22}, {"RDP", 27}, {"ESP", 50}, {"AH", 51}, {"RVD", 66}, {"RAW", 255},
};

// The leading decimal number of a text as atoi reads it: white space, an
// optional sign, digits; 0 when there are none. Values beyond int saturate
// as strtol does.
int leadingInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

std::string CommonTools::protocolName(int protocol) {
    for (const auto& row : kProtocols)
        if (row.number == protocol) return row.name;
    return "Other";
}

std::uint8_t CommonTools::protocolNumber(std::string_view name) {
    for (const auto& row : kProtocols)
        if (name == row.name) return static_cast<std::uint8_t>(row.number);
    return static_cast<std::uint8_t>(static_cast<unsigned>(leadingInt(name)) & 0xFFu);
}

std::string CommonTools::ipHostCheckText(std::uint32_t hostOrderAddress) {
    const unsigned first = hostOrderAddress >> 24;
    const unsigned second = (hostOrderAddress >> 16) & 0xFF;
    const unsigned last = hostOrderAddress & 0xFF;
    if (last == 0) return "Last byte of IP is zero.";
    if (last == 255) return "Last byte of IP is 255 (Broadcast IP).";
    if (first == 10 && second >= 220 && second <= 223) return "Reserved IP range for Security Protocol.";
    if (first >= 224) return "Reserved IP range for multicast.";
    if (first == 127) return "Localhost IP.";
    if (first == 0) return "First byte is Zero.";
    return "OK";
}

bool isValidIp(std::uint32_t networkOrderAddress) {
    in_addr address{};
    address.s_addr = networkOrderAddress;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return false;
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    return parsed.s_addr != 0 && parsed.s_addr != 0xFFFFFFFFu;
}

std::string dottedQuadText(std::uint32_t networkOrderAddress) {
    return CommonTools::Dw2Ip(networkOrderAddress);
}

bool isHostAddress(std::uint32_t hostOrderAddress) {
    const unsigned last = hostOrderAddress & 0xFF;
    return last != 0 && last != 255 && (hostOrderAddress >> 24) != 0;
}

namespace {

std::uint8_t hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return 0;
}

}  // namespace

bool hexToBytes(std::string_view text, std::uint8_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const char high = 2 * i < text.size() ? text[2 * i] : '0';
        const char low = 2 * i + 1 < text.size() ? text[2 * i + 1] : '0';
        out[i] = static_cast<std::uint8_t>(hexDigit(high) * 16 + hexDigit(low));
    }
    return true;
}

std::string bytesToHex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

const char* loginKindName(int kind) {
    switch (kind) {
        case 0:
            return "USF";
        case 1:
            return "REG";
        case 2:
            return "2";
        case 3:
            return "3";
        default:
            return "noType";
    }
}

const char* authKindName(int kind) {
    switch (kind) {
        case 0:
        case 4:
            return "PSK";
        case 1:
            return "PKI";
        case 2:
            return "PSKPKI";
        case 3:
            return "EAP";
        default:
            return "noType";
    }
}

const char* configKindName(int kind) {
    static constexpr const char* kNames[] = {"DNS",          "Simple Policy", "Advance Policy", "Neighbor",
                                             "Server Order", "Script",        "Modern Policy"};
    if (kind < 0 || kind >= static_cast<int>(std::size(kNames))) return "No value";
    return kNames[kind];
}

bool readModuleLessOption(std::string& message, std::string& filePath) {
    auto& registry = platform::processRegistry();
    constexpr auto root = platform::RegistryRoot::CurrentUser;
    if (!registry.values(root, kClientOptionsKey)) {
        message = "Accessing registry failed.";
        return false;
    }
    const std::uint32_t moduleLess = registry.dword(root, kClientOptionsKey, "ModuleLess").value_or(2);
    if (moduleLess != 1) return false;
    const auto path = registry.string(root, kClientOptionsKey, "FilePath");
    filePath = path && path->size() < kModuleLessPathMax ? *path : std::string();
    return true;
}

bool is64BitMachine(std::string_view machine) {
    return machine == "x86_64" || machine == "ia64" || machine == "alpha";
}

bool is64BitSystem() {
    utsname name{};
    if (uname(&name) != 0) return false;
    return is64BitMachine(name.machine);
}

}  // namespace corvan::common
