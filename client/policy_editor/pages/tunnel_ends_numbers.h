// Address helpers of the tunnel ends page: dotted texts as numbers with the
// first octet most significant, and the rule the token's reader applies to
// the addresses of a stored end.
#pragma once

#include <QString>
#include <cstdint>

#include "common/common_tools.h"

namespace corvan::policy_editor::tunnel_ends {

// The address of a dotted text with the first octet in the high byte
// (unchecked, as CommonTools::Ip2Dw reads it).
inline std::uint32_t hostOrder(const QString& dotted) {
    const std::uint32_t network = common::CommonTools::Ip2Dw(dotted.toStdString());
    return ((network & 0xFFu) << 24) | ((network & 0xFF00u) << 8) | ((network >> 8) & 0xFF00u) | (network >> 24);
}

inline bool isDotted(const QString& text) {
    return common::CommonTools::isValidIpText(text.toStdString());
}

// An address the token's reader keeps in an end: first octet not 0, last
// octet not 255.
inline bool isUsable(std::uint32_t address) {
    return (address >> 24) != 0 && (address & 0xFFu) != 0xFFu;
}

}  // namespace corvan::policy_editor::tunnel_ends
