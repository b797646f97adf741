// The policy envelope: the one sealed container in which policy data leaves
// memory (token policy files, *.opx export files, ModernPolicy.ini).
//
// Plain envelope (sealed by CryptoEncrypt in password mode), little-endian:
//   0   u32  payloadLength
//   4   u32  reserved, 0
//   8   u32  reserved, 0
//   12  payloadLength bytes of payload (records back to back, or ini text)
// Sealed form:
//   0   8    magic "Orb4Arc" and a NUL            (container)
//   8   u16  envelope mark 471                     (stamped after sealing)
//   10  2    key check                             (container)
//   12  u32  total length of the sealed form       (stamped after sealing)
//   16  16   encrypted check block                 (container)
//   32  ...  the encrypted plain envelope, padded to 16
// total = 32 + roundup16(payloadLength + 12): 48 for no records, 320 for
// one, 272 * n + 48 for n.
//
// Byte 8 is never read back; readers find the length from the magic and
// the total at byte 12.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::policy {

inline constexpr std::array<std::uint8_t, 8> kEnvelopeMagic = {'O', 'r', 'b', '4', 'A', 'r', 'c', 0};
inline constexpr std::uint16_t kEnvelopeMark = 471;
inline constexpr std::size_t kEnvelopePlainHeaderSize = 12;
inline constexpr std::size_t kEnvelopeProbeSize = 16;  // magic, mark, key check, total
inline constexpr std::size_t kEnvelopeMinimumSize = 48;

// 32 + roundup16(payloadLength + 12).
std::size_t envelopeSealedSize(std::size_t payloadLength);

// Seals a payload under the password. Throws std::length_error when the
// envelope would not fit the container's 32-bit lengths.
std::vector<std::uint8_t> sealEnvelope(std::span<const std::uint8_t> payload, std::string_view password);

// What the first 16 bytes of stored data say: whether an envelope starts
// there and the total length it claims.
struct EnvelopeProbe {
    bool hasMagic = false;
    std::uint32_t total = 0;
};
EnvelopeProbe probeEnvelope(std::span<const std::uint8_t> head);

enum class EnvelopeStatus {
    kOk,
    kBadLength,      // "File length [%d] is incorrect."
    kCorrupted,      // "Database information was corrupted." (magic)
    kBadPassword,    // "The password is incorrect."
    kBadPadding,     // "Invalid Padding Length."
    kIntegrity,      // "Integrity Error"
    kNoPlainHeader,  // opened, but 1..11 bytes: shorter than the plain header
};

struct OpenedEnvelope {
    EnvelopeStatus status = EnvelopeStatus::kBadLength;
    std::string containerText;        // the container's failure text, for diagnostics
    std::vector<std::uint8_t> plain;  // the decrypted plain envelope (header and payload)
    std::uint32_t payloadLength = 0;  // the stored payloadLength (0 without a header)

    OpenedEnvelope() = default;
    OpenedEnvelope(OpenedEnvelope&&) = default;
    OpenedEnvelope& operator=(OpenedEnvelope&&) = default;
    ~OpenedEnvelope();  // wipes the plain data

    bool ok() const { return status == EnvelopeStatus::kOk; }
    // False for a container that opened to nothing at all.
    bool hasPlainHeader() const { return plain.size() >= kEnvelopePlainHeaderSize; }
    // Everything decrypted behind the plain header (decrypted length - 12).
    std::span<const std::uint8_t> payloadArea() const;
    // The first payloadLength bytes of it, never more than was decrypted.
    std::span<const std::uint8_t> payload() const;
};

// Opens a sealed envelope (exactly the bytes of its total). A container that
// decrypts to nothing at all is an empty envelope (status kOk, no payload,
// no plain header); one that decrypts to 1..11 bytes is kNoPlainHeader. A
// payloadLength beyond what was decrypted is left to the reader (payload()
// stops at the decrypted data). Never reads or writes past the data.
OpenedEnvelope openEnvelope(std::span<const std::uint8_t> sealed, std::string_view password);

}  // namespace corvan::policy
