// The three steps the configuration messages behind a login share:
//
//   sealed payload   a 20-byte HMAC-SHA-1 (second session key, all 32 bytes)
//                    over the rest, which is Vesk2-CBC ciphertext under the
//                    first session key with an all-zero chain; no padding is
//                    removed, so the plaintext is as long as the ciphertext;
//   packed payload   u32 LE S (unpacked size), u32 LE L (block length), then
//                    L bytes of a compressed block as Qt's qUncompress reads it
//                    (4-byte big-endian size hint, then a zlib stream); bytes
//                    after the block are padding and ignored. The S unpacked
//                    bytes are a u32 LE check value and the content; the check
//                    value is crypto::crc32 of the content (the complement of
//                    the usual CRC-32);
//   MsgSuccessAck    a bare header acknowledging one configuration message,
//                    sent only to servers of build 1530 or later.
//
// Everything from the server is bounds-checked before use: declared sizes are
// checked before anything is allocated, and the decompressor never produces
// more than S + 1 bytes, so a compression bomb costs no more than its cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/core/session/messages.h"

namespace corvan::client {

// Kinds of configuration message, named in the acknowledgement's log line
// by common::configKindName.
enum InfoKind : int {
    kInfoDns = 0,
    kInfoSimplePolicy = 1,
    kInfoAdvancePolicy = 2,
    kInfoNeighbor = 3,
    kInfoServerOrder = 4,
    kInfoScript = 5,
    kInfoModernPolicy = 6,
};

inline constexpr std::uint16_t kSuccessAckMinBuild = 1530;
inline constexpr std::size_t kPayloadMacSize = 20;
inline constexpr std::size_t kSealBlockSize = 16;
inline constexpr std::size_t kPackedHeadSize = 8;
inline constexpr std::size_t kCheckValueSize = 4;
// The largest unpacked size accepted. A configuration message carries at
// most kMaxPayload bytes; the largest real content (a modern-policy list)
// stays far below this.
inline constexpr std::uint32_t kMaxUnpackedSize = 4u * 1024 * 1024;

// The failure texts of the shared steps.
inline constexpr const char* kPoliciesInvalid = "Received Policies Are Invalid.";
inline constexpr const char* kDecryptPoliciesError = "Decrypt Policies ... Error.";
inline constexpr const char* kDecompressError = "decompressing... Error";
inline constexpr const char* kCrcError = "CRC Checking... Error";
inline constexpr const char* kSuccessAckError = "Send Success Ack to Server ... Error";

// HMAC-SHA-1 of `length` bytes under the 32-byte key into 20 bytes, through
// the algorithm library. Returns the library's result (1 = success). No
// bytes give 20 zero bytes and success without calling the library.
int computePayloadMac(const std::uint8_t* key, const std::uint8_t* data, std::size_t length, std::uint8_t* mac);

enum class SealedResult {
    Ok,
    BadMac,          // shorter than the MAC, MAC not computable, or different
    KeyRefused,      // the cipher refused the key
    NotWholeBlocks,  // the ciphertext is not a multiple of 16 bytes
};
// Verifies and decrypts a sealed payload. On Ok `plaintext` holds
// payload.size() - 20 bytes; otherwise it is left empty.
SealedResult openSealedPayload(const SessionInfo& session, std::span<const std::uint8_t> payload,
                               std::vector<std::uint8_t>& plaintext);
// The failure text of a result (empty for Ok).
const char* sealedResultText(SealedResult result);

enum class UnpackResult {
    Ok,
    Malformed,   // sizes that cannot be valid: short head, S < 4, S too large, L beyond the payload
    Decompress,  // the block does not decompress to exactly S bytes
    Crc,         // the check value does not match the content
};
// Unpacks a packed payload. On Ok `content` holds the S - 4 content bytes;
// otherwise it is left empty.
UnpackResult unpackPayload(std::span<const std::uint8_t> packed, std::vector<std::uint8_t>& content);
// "decompressing... Error" for Malformed and Decompress, "CRC Checking...
// Error" for Crc.
const char* unpackResultText(UnpackResult result);

}  // namespace corvan::client
