// The central server's side of the wire format, written from the protocol's
// layout tables and kept apart from the client's codecs so that tests of one
// check the other.
//
// A frame is an 8-byte header (little-endian i32 type, i32 total length with
// the header counted) and the payload. A client's authentication request
// (type 1000) carries the 416-byte machine block behind the counted bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvan::sim {

using Bytes = std::vector<uint8_t>;

namespace wire {
inline constexpr int32_t kCloseConnection = 2;
inline constexpr int32_t kFault = 6;
inline constexpr int32_t kScripts = 998;
inline constexpr int32_t kAuthRequest = 1000;
inline constexpr int32_t kAuthMessage = 1001;
inline constexpr int32_t kAuthResponse = 1002;
inline constexpr int32_t kAuthResult = 1003;
inline constexpr int32_t kClientIp = 1004;
inline constexpr int32_t kAdminMessage = 1031;
inline constexpr int32_t kKeepAlive = 1033;
inline constexpr int32_t kKeepAliveResponse = 1034;
inline constexpr int32_t kClientVersion = 3000;
inline constexpr int32_t kHello = 3001;
inline constexpr int32_t kIgnored = 4025;
inline constexpr int32_t kSuccessAck = 5501;
inline constexpr int32_t kDnsTable = 999;
inline constexpr int32_t kPolicies = 1005;
inline constexpr int32_t kModernPolicies = 1063;
inline constexpr int32_t kRejectOnKeepAlive = 4002;
inline constexpr int32_t kChangePinAck = 4004;
inline constexpr int32_t kChangePinAckFailed = 4005;
inline constexpr int32_t kServerInfo = 4024;
inline constexpr int32_t kIpBinding = 4026;
inline constexpr int32_t kUserManagement = 4031;
inline constexpr int32_t kClientUpdate = 3003;
inline constexpr int32_t kServerList = 5500;
inline constexpr size_t kMachineBlockSize = 416;
}  // namespace wire

// One message as the simulator received it.
struct WireMessage {
    int32_t type = 0;
    int32_t totalLength = 0;
    Bytes payload;
    Bytes machineBlock;  // the 416 bytes behind an authentication request
};

// A whole frame: header and payload.
Bytes frame(int32_t type, std::span<const uint8_t> payload);
// A header whose length field says `totalLength`, whatever follows.
Bytes header(int32_t type, int32_t totalLength);

// Server hello: u16 major, minor, release, build, then the hello data.
Bytes helloPayload(uint16_t major, uint16_t minor, uint16_t release, uint16_t build,
                   std::span<const uint8_t> helloData = {});
Bytes textPayload(const std::string& text, bool withZero);

// The client's version message: four u16 version parts, login kind,
// authentication type, then the identity bytes.
struct ClientVersionView {
    std::array<uint16_t, 4> version{};
    uint16_t loginKind = 0;
    uint16_t authType = 0;
    Bytes identity;
};
std::optional<ClientVersionView> parseClientVersion(std::span<const uint8_t> payload);

// The pre-shared key's request: mark 423, user ID, client nonce, 64 bytes.
struct PresharedRequestView {
    uint32_t userId = 0;
    std::array<uint8_t, 16> clientNonce{};
    Bytes encrypted;
};
std::optional<PresharedRequestView> parsePresharedRequest(std::span<const uint8_t> payload);

// The 416-byte machine block, field by field.
struct MachineBlockView {
    std::string computerName, userName, userDomain;
    std::array<uint8_t, 6> moduleSerial{};
    std::array<uint8_t, 4> clientAddress{}, serverAddress{};  // as sent (network order)
    std::string macText;
    uint32_t osRecordSize = 0;
    bool is64Bit = false;
    std::string tail;  // the last two bytes' text
    bool reservedZero = true;
};
std::optional<MachineBlockView> parseMachineBlock(std::span<const uint8_t> block);

}  // namespace corvan::sim
