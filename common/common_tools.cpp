#include "common/common_tools.h"

#include <arpa/inet.h>

#include <cstring>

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

std::string CommonTools::protocolName(int protocol) {
    switch (protocol) {
        case 0:
            return "ANY";
        case 1:
            return "ICMP";
        case 6:
            return "TCP";
        case 8:
            return "EGP";
        case 17:
            return "UDP";
        case 20:
            return "HMP";
        case 22:
            return "XNS_IDP";
        case 27:
            return "RDP";
        case 50:
            return "ESP";
        case 51:
            return "AH";
        case 66:
            return "RVD";
        case 255:
            return "RAW";
        default:
            return "Other";
    }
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

}  // namespace corvan::common
