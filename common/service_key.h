// The VPN service's key in the machine-wide registry root and the engine
// value the client's options write there. Names only: the service reads
// them on its engine ticks and the options dialog writes them, so neither
// has to link the other.
#pragma once

#include <cstdint>

namespace corvan::common {

inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\GIPS";
// TCP maximum segment size the engine clamps to (DWORD, low 16 bits). The
// engine takes kTcpMssLowest to kTcpMssHighest; any other value, or none,
// turns clamping off.
inline constexpr const char* kTcpMssValue = "TCP_MSS";
inline constexpr std::uint32_t kTcpMssLowest = 20;
inline constexpr std::uint32_t kTcpMssHighest = 1460;

}  // namespace corvan::common
