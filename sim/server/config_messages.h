// The configuration a server sends behind a login, built the way a server
// builds it and independent of the client's code: payloads sealed with the
// Vesk2 cipher (CBC, zero chain, zero padding to whole blocks) under the
// first session key and OpenSSL's HMAC-SHA-1 under the second, packed with
// zlib behind a big-endian size hint, the check value being the complement of
// zlib's CRC-32 of the content.
//
// Messages come in this order: policies (with the advanced policies right
// behind), modern policies, server information, server order, DNS table,
// scripts. A message whose content is not given is left out. Faults change
// one message on demand.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/server/server_wire.h"

namespace corvan::sim {

struct ConfigKeys {
    std::array<uint8_t, 32> cipher{};  // first session key
    std::array<uint8_t, 32> mac{};     // second session key
};

enum class ConfigFault {
    None,
    FlipSealedByte,     // one ciphertext byte of the specific policies changed
    SizeOffByOne,       // the specific policies' declared unpacked size is one too small
    TruncatedBlock,     // the DNS table's compressed block cut short
    RaggedCiphertext,   // the modern policies' ciphertext not whole blocks (MAC still right)
    AliasBeyondPlain,   // the alias length runs past the plaintext
};

struct ScriptedConfiguration {
    uint16_t build = 1530;
    Bytes specificPolicies;  // prefix + 288-byte records; always sent
    Bytes aliases;           // from build 1144
    Bytes advancedPolicies;
    std::optional<Bytes> modernPolicies;  // 272-byte records
    std::optional<Bytes> serverInfo;      // 72-byte records
    std::optional<std::string> serverOrder;
    std::optional<Bytes> dnsTable;        // 68-byte records
    std::optional<Bytes> scripts;         // 520-byte records
    ConfigFault fault = ConfigFault::None;
};

// The packed form of content (S, L, the qUncompress block).
Bytes packContent(const Bytes& content, int sizeDelta = 0);
// The sealed form of a plaintext (MAC, ciphertext).
Bytes sealPlain(const ConfigKeys& keys, Bytes plain);

// The whole configuration, message by message (each with its header).
std::vector<Bytes> configurationMessages(const ConfigKeys& keys, const ScriptedConfiguration& config);

}  // namespace corvan::sim
