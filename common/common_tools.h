// Small helpers the client's subsystems share: IPv4 text and numbers,
// protocol names, hexadecimal text, the names of the login, authentication
// and configuration kinds, the login-by-file option and two system queries.
//
// IPv4 values come in two orders and each helper names the one it takes:
// network order is the value as inet_pton stores it (on this little-endian
// machine the first octet is the low byte), host order has the first octet
// in the high byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvan::common {

// Holds no state; the program keeps one global object and some classes hold
// their own for their lifetime.
class CommonTools {
public:
    // The object's constant texts; none of the helpers uses them.
    static constexpr const char* kStatusWords[4] = {"Failed", "Awaiting", "In Progress", "Completed"};
    static constexpr const char* kVersionText = "4.0.0.0 Rev 28";
    static constexpr const char* kRevisionText = "28";

    // "a.b.c.d" with the value's bytes in decimal, least significant byte
    // first.
    static std::string Dw2Ip(std::uint32_t value);

    // Splits at every "." and reads each part as an unsigned decimal (a part
    // that is no number reads as 0); part i is added times 256^i modulo
    // 2^32, so the first octet of a dotted address lands in the least
    // significant byte. No range check and no failure.
    static std::uint32_t Ip2Dw(std::string_view text);

    // True only for digits and dots with exactly three dots, none leading,
    // trailing or doubled, and four parts of 0 to 255.
    static bool isValidIpText(std::string_view text);

    // The protocol's name ("TCP", "UDP", ...), "Other" for numbers without one.
    static std::string protocolName(int protocol);

    // The number of the protocol named exactly so (letter case counts);
    // otherwise the text's leading decimal number (0 when there is none),
    // cut to 8 bits: "tcp" gives 0, "47" 47, "300" 44.
    static std::uint8_t protocolNumber(std::string_view name);

    // Why a host-order address is no usable host address, or "OK": the
    // first rule that matches answers (last octet 0, last octet 255,
    // 10.220-10.223, multicast and above, loopback, first octet 0).
    static std::string ipHostCheckText(std::uint32_t hostOrderAddress);
};

// The program's one global CommonTools object.
extern CommonTools g_commonTools;

// True when the IPv4 address (network byte order), written as dotted text
// and parsed back, is neither 0 nor 255.255.255.255.
bool isValidIp(std::uint32_t networkOrderAddress);

// "a.b.c.d" of a network-order address, the first octet from the low byte.
std::string dottedQuadText(std::uint32_t networkOrderAddress);

// False when the host-order address ends in 0 or 255 or starts with 0.
bool isHostAddress(std::uint32_t hostOrderAddress);

// Fills `count` bytes from pairs of hexadecimal digits, high digit first.
// A character that is no hexadecimal digit reads as 0, and so does a
// character past the end of the text. Always true.
bool hexToBytes(std::string_view text, std::uint8_t* out, std::size_t count);

// Two upper-case hexadecimal digits per byte, high nibble first.
std::string bytesToHex(const std::uint8_t* bytes, std::size_t count);

// Names of the login object kinds (0 "USF", 1 "REG", 2 "2", 3 "3"), the
// authentication kinds (0 "PSK", 1 "PKI", 2 "PSKPKI", 3 "EAP", 4 "PSK") and
// the kinds of server-sent configuration; "noType" or "No value" otherwise.
const char* loginKindName(int kind);
const char* authKindName(int kind);
const char* configKindName(int kind);

// Where the client's options live in the current user's registry, and the
// two values that select login with a User Security File.
inline constexpr const char* kClientOptionsKey = "Software\\Telmoris Co.\\Corvan\\ClientOptions";
inline constexpr std::size_t kModuleLessPathMax = 1024;  // bytes, terminator included

// Whether the client logs in with a User Security File: the DWORD value
// ModuleLess of the current user's ClientOptions key is 1 (a missing value
// or one of another type counts as 2, i.e. no). Then `filePath` receives the
// FilePath text, left empty when it does not fit in kModuleLessPathMax
// bytes. When the key cannot be opened, `message` receives "Accessing
// registry failed." and the answer is false; otherwise `message` is left as
// it is. Reads the process registry (platform/registry.h).
bool readModuleLessOption(std::string& message, std::string& filePath);

// True for the machine names (uname) of the 64-bit architectures the
// system information counts as such: x86-64, Itanium and Alpha. Other
// 64-bit architectures (AArch64 among them) count as no, as they do in the
// machine record the client sends.
bool is64BitMachine(std::string_view machine);
// is64BitMachine of this machine.
bool is64BitSystem();

}  // namespace corvan::common
