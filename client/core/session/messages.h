// The server protocol's wire format: the 8-byte MessageHeader in front of
// every message, the message types, and an encoder or decoder for each
// payload the client sends or reads.
//
// All integers are little-endian; IPv4 addresses travel as the 4 bytes of
// in_addr.s_addr (network order). The header's length counts the header
// itself, except behind MsgAuthRequest: the 416-byte SpyInfo follows the
// request uncounted. The client receives at most 6,144 payload bytes per
// message; receiveMessage (message_io.h) refuses longer ones before reading.
//
// Decoders take the payload only (the bytes behind the header) and return
// nullopt when it is shorter than the layout needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::client {

using Bytes = std::vector<uint8_t>;

enum MessageType : int32_t {
    MsgCloseConnection = 2,
    MsgFault = 6,
    MsgScripts = 998,
    MsgDnsTable = 999,
    MsgAuthRequest = 1000,
    MsgAuthMessage = 1001,
    MsgAuthResponse = 1002,
    MsgAuthResult = 1003,
    MsgClientIp = 1004,
    MsgPolicies = 1005,
    MsgAdminMessage = 1031,
    MsgKeepAlive = 1033,
    MsgKeepAliveResponse = 1034,
    MsgAdvancedPolicies = 1058,
    MsgModernPolicies = 1063,
    MsgClientVersion = 3000,
    MsgHello = 3001,
    MsgClientUpdate = 3003,
    MsgRejectOnKeepAlive = 4002,
    MsgChangePinAck = 4004,        // the PIN change was recorded in the token
    MsgChangePinAckFailed = 4005,  // recording it failed
    MsgServerInfo = 4024,
    MsgIgnored = 4025,
    MsgIpBinding = 4026,
    MsgUserManagement = 4031,
    MsgServerList = 5500,
    MsgSuccessAck = 5501,
};

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kMaxPayload = 6144;
inline constexpr size_t kSpyInfoSize = 416;
inline constexpr size_t kOsRecordSize = 156;
inline constexpr uint16_t kMinServerBuild = 1015;

// Login kinds and authentication types of MsgClientVersion.
enum LoginKindCode : uint16_t { kLoginUsf = 0, kLoginTovi2 = 2, kLoginTovi3 = 3 };
enum AuthTypeCode : uint16_t { kAuthPreshared = 0, kAuthCertificate = 1, kAuthPresharedOtp = 4 };

// Markers at the start of the two authentication requests.
inline constexpr uint16_t kPresharedRequestMark = 423;
inline constexpr uint16_t kCertificateRequestMark = 470;

struct MessageHeader {
    int32_t type = 0;
    int32_t totalLength = 0;  // header included
};

// Stores (type, total length) into 8 bytes.
void setHeader(uint8_t* out, int32_t type, int32_t totalLength);
// Reads 8 bytes as (type, total length minus 8): the payload length, which
// is negative for an unreadable header.
MessageHeader readHeader(const uint8_t* in);
inline int32_t payloadLength(const MessageHeader& h) {
    // Checked first: a length near INT32_MIN must not overflow.
    return h.totalLength < static_cast<int32_t>(kHeaderSize) ? -1 : h.totalLength - static_cast<int32_t>(kHeaderSize);
}

// ---- messages to the server ----

// A header alone: MsgCloseConnection, MsgChangePinAck(Failed), MsgSuccessAck,
// and the certificate road's MsgAuthResponse acknowledgement.
Bytes encodeBare(int32_t type);

struct ClientVersion {
    std::array<uint16_t, 4> version{4, 7, 2, 3473};
    uint16_t loginKind = kLoginUsf;
    uint16_t authType = kAuthPreshared;
    Bytes identity;  // written by the authentication object; empty for the pre-shared key
};
Bytes encodeClientVersion(const ClientVersion& v);

// The certificate road's client identity: u16 length, then the key identifier.
Bytes encodeCertificateIdentity(std::span<const uint8_t> subjectKeyId);

// MsgAuthRequest: header length 8 + request size, then the request, then the
// 416-byte SpyInfo that the header does not count.
Bytes encodeAuthRequest(std::span<const uint8_t> request, std::span<const uint8_t, kSpyInfoSize> spyInfo);

// The pre-shared key's 86-byte request.
Bytes encodePresharedRequest(uint32_t userId, std::span<const uint8_t, 16> clientNonce,
                             std::span<const uint8_t, 64> encrypted);
// The certificate's request: mark, user ID, N2, u16 certificate length and
// certificate, signature, block for the server key.
Bytes encodeCertificateRequest(uint32_t userId, std::span<const uint8_t, 16> nonce2,
                               std::span<const uint8_t> certificate, std::span<const uint8_t> signature,
                               std::span<const uint8_t> encrypted);

// The pre-shared key's MsgAuthResponse: 36 bytes of payload, 44 with the
// one-time password's 8-byte digest prefix.
Bytes encodePresharedResponse(uint32_t userId, std::span<const uint8_t, 32> encrypted,
                              const std::array<uint8_t, 8>* otpDigest);

// MsgClientIp: the address as in_addr.s_addr.
Bytes encodeClientIp(uint32_t networkOrderAddress);
Bytes encodeKeepAliveResponse(std::span<const uint8_t, 16> answer);
// MsgAdminMessage from the client: the 8-bit text bytes as given.
Bytes encodeAdminMessage(std::string_view text);

// ---- messages to the client ----

struct ServerHello {
    std::array<uint16_t, 4> version{};
    Bytes helloData;  // for the authentication object
};
std::optional<ServerHello> decodeHello(std::span<const uint8_t> payload);

// The certificate road's hello data.
struct CertificateHello {
    Bytes serverCertificate;  // DER
    Bytes serverData;         // kept, not interpreted
    std::array<uint8_t, 16> serverNonce{};
};
std::optional<CertificateHello> decodeCertificateHello(std::span<const uint8_t> helloData);

// MsgAuthMessage: session value X and the block behind it (80 bytes for the
// pre-shared key, payload at least 84; the user key's size for the
// certificate, payload at least 128).
struct AuthMessage {
    uint32_t sessionValue = 0;
    Bytes block;
};
std::optional<AuthMessage> decodePresharedAuthMessage(std::span<const uint8_t> payload);
std::optional<AuthMessage> decodeCertificateAuthMessage(std::span<const uint8_t> payload);

// MsgAuthResult: the text up to its first zero byte or the payload's end.
std::string decodeAuthResult(std::span<const uint8_t> payload);
// MsgFault and MsgIpBinding: all payload bytes as text.
std::string decodeText(std::span<const uint8_t> payload);
// MsgAdminMessage from the server: UTF-16LE code units (an odd last byte is dropped).
std::u16string decodeServerAdminMessage(std::span<const uint8_t> payload);

// MsgRejectOnKeepAlive: byte 0 not zero sets the flag.
std::optional<bool> decodeRejectOnKeepAlive(std::span<const uint8_t> payload);

struct UserManagement {
    bool pinChangeForced = false;
    bool managementFlag = false;
    uint8_t authMode = 0;  // 2 = keep the current one
    bool mayViewAccessRules = false;
    uint32_t pinPolicy = 0;
    uint32_t primaryDns = 0;  // a number, first octet most significant; 0 = none
    uint32_t secondaryDns = 0;
    std::string text;  // up to its first zero byte, at most 1,023 bytes
};
inline constexpr uint8_t kAuthModeKeep = 2;
inline constexpr size_t kUserManagementTextMax = 1023;
std::optional<UserManagement> decodeUserManagement(std::span<const uint8_t> payload);

// MsgClientUpdate: the 512-byte and 40-byte fields; the updater receives
// bytes 0-399 and 440-499 of the first and all of the second.
struct ClientUpdate {
    std::array<uint8_t, 512> first{};
    std::array<uint8_t, 40> second{};
};
inline constexpr size_t kClientUpdateSize = 552;
std::optional<ClientUpdate> decodeClientUpdate(std::span<const uint8_t> payload);

// MsgKeepAlive: the 16-byte challenge.
std::optional<std::array<uint8_t, 16>> decodeKeepAlive(std::span<const uint8_t> payload);

// ---- the session record ----

// What the session keeps of the server, cleared when a login begins.
struct SessionInfo {
    std::array<uint16_t, 4> serverVersion{};
    std::array<uint8_t, 32> cipherKey{};     // first session key: sealed payloads' cipher key
    std::array<uint8_t, 32> macKey{};        // second: sealed payloads' MAC key
    std::array<uint8_t, 32> keepAliveKey{};  // third: keep-alive answers

    void clear();  // wipes the keys
};

}  // namespace corvan::client
