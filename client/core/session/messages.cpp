#include "client/core/session/messages.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"

namespace corvan::client {
namespace {

using platform::loadLe32;
using platform::storeLe32;

void storeLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void putLe16(Bytes& out, uint16_t v) {
    uint8_t b[2];
    storeLe16(b, v);
    out.insert(out.end(), b, b + 2);
}
void putLe32(Bytes& out, uint32_t v) {
    uint8_t b[4];
    storeLe32(b, v);
    out.insert(out.end(), b, b + 4);
}
void putBytes(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// A message with a header whose length counts header and payload.
Bytes message(int32_t type, std::span<const uint8_t> payload) {
    Bytes out(kHeaderSize);
    setHeader(out.data(), type, static_cast<int32_t>(kHeaderSize + payload.size()));
    putBytes(out, payload);
    return out;
}

}  // namespace

void setHeader(uint8_t* out, int32_t type, int32_t totalLength) {
    storeLe32(out, static_cast<uint32_t>(type));
    storeLe32(out + 4, static_cast<uint32_t>(totalLength));
}

MessageHeader readHeader(const uint8_t* in) {
    MessageHeader h;
    h.type = static_cast<int32_t>(loadLe32(in));
    h.totalLength = static_cast<int32_t>(loadLe32(in + 4));
    return h;
}

Bytes encodeBare(int32_t type) { return message(type, {}); }

Bytes encodeClientVersion(const ClientVersion& v) {
    Bytes payload;
    for (uint16_t part : v.version) putLe16(payload, part);
    putLe16(payload, v.loginKind);
    putLe16(payload, v.authType);
    putBytes(payload, v.identity);
    return message(MsgClientVersion, payload);
}

Bytes encodeCertificateIdentity(std::span<const uint8_t> subjectKeyId) {
    Bytes out;
    if (subjectKeyId.empty()) return out;  // no authority certificate selected
    putLe16(out, static_cast<uint16_t>(subjectKeyId.size()));
    putBytes(out, subjectKeyId);
    return out;
}

Bytes encodeAuthRequest(std::span<const uint8_t> request, std::span<const uint8_t, kSpyInfoSize> spyInfo) {
    Bytes out = message(MsgAuthRequest, request);
    putBytes(out, spyInfo);
    return out;
}

Bytes encodePresharedRequest(uint32_t userId, std::span<const uint8_t, 16> clientNonce,
                             std::span<const uint8_t, 64> encrypted) {
    Bytes out;
    putLe16(out, kPresharedRequestMark);
    putLe32(out, userId);
    putBytes(out, clientNonce);
    putBytes(out, encrypted);
    return out;
}

Bytes encodeCertificateRequest(uint32_t userId, std::span<const uint8_t, 16> nonce2,
                               std::span<const uint8_t> certificate, std::span<const uint8_t> signature,
                               std::span<const uint8_t> encrypted) {
    Bytes out;
    putLe16(out, kCertificateRequestMark);
    putLe32(out, userId);
    putBytes(out, nonce2);
    putLe16(out, static_cast<uint16_t>(certificate.size()));
    putBytes(out, certificate);
    putBytes(out, signature);
    putBytes(out, encrypted);
    return out;
}

Bytes encodePresharedResponse(uint32_t userId, std::span<const uint8_t, 32> encrypted,
                              const std::array<uint8_t, 8>* otpDigest) {
    Bytes payload;
    putLe32(payload, userId);
    putBytes(payload, encrypted);
    if (otpDigest) putBytes(payload, *otpDigest);
    return message(MsgAuthResponse, payload);
}

Bytes encodeClientIp(uint32_t networkOrderAddress) {
    uint8_t b[4];
    std::memcpy(b, &networkOrderAddress, 4);
    return message(MsgClientIp, b);
}

Bytes encodeKeepAliveResponse(std::span<const uint8_t, 16> answer) { return message(MsgKeepAliveResponse, answer); }

Bytes encodeAdminMessage(std::string_view text) {
    return message(MsgAdminMessage,
                   std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<ServerHello> decodeHello(std::span<const uint8_t> payload) {
    if (payload.size() < 8) return std::nullopt;
    ServerHello h;
    for (size_t i = 0; i < 4; ++i) h.version[i] = loadLe16(payload.data() + 2 * i);
    h.helloData.assign(payload.begin() + 8, payload.end());
    return h;
}

std::optional<CertificateHello> decodeCertificateHello(std::span<const uint8_t> data) {
    CertificateHello h;
    size_t pos = 0;
    auto field = [&](Bytes& out) {
        if (data.size() - pos < 2) return false;
        size_t n = loadLe16(data.data() + pos);
        pos += 2;
        if (data.size() - pos < n) return false;
        out.assign(data.begin() + pos, data.begin() + pos + n);
        pos += n;
        return true;
    };
    if (!field(h.serverCertificate) || !field(h.serverData)) return std::nullopt;
    if (data.size() - pos < 16) return std::nullopt;
    std::copy_n(data.begin() + pos, 16, h.serverNonce.begin());
    return h;
}

std::optional<AuthMessage> decodePresharedAuthMessage(std::span<const uint8_t> payload) {
    if (payload.size() < 84) return std::nullopt;
    AuthMessage m;
    m.sessionValue = loadLe32(payload.data());
    m.block.assign(payload.begin() + 4, payload.begin() + 84);
    return m;
}

std::optional<AuthMessage> decodeCertificateAuthMessage(std::span<const uint8_t> payload) {
    if (payload.size() < 128) return std::nullopt;
    AuthMessage m;
    m.sessionValue = loadLe32(payload.data());
    m.block.assign(payload.begin() + 4, payload.end());
    return m;
}

std::string decodeAuthResult(std::span<const uint8_t> payload) {
    auto end = std::find(payload.begin(), payload.end(), uint8_t{0});
    return std::string(payload.begin(), end);
}

std::string decodeText(std::span<const uint8_t> payload) { return std::string(payload.begin(), payload.end()); }

std::u16string decodeServerAdminMessage(std::span<const uint8_t> payload) {
    std::u16string out;
    for (size_t i = 0; i + 1 < payload.size(); i += 2) out.push_back(static_cast<char16_t>(loadLe16(&payload[i])));
    return out;
}

std::optional<bool> decodeRejectOnKeepAlive(std::span<const uint8_t> payload) {
    if (payload.empty()) return std::nullopt;
    return payload[0] != 0;
}

std::optional<UserManagement> decodeUserManagement(std::span<const uint8_t> payload) {
    if (payload.size() < 13) return std::nullopt;
    UserManagement u;
    uint8_t flags = payload[0];
    u.pinChangeForced = flags & 0x01;
    u.managementFlag = flags & 0x02;
    u.authMode = static_cast<uint8_t>((flags >> 2) & 0x07);
    u.mayViewAccessRules = flags & 0x20;
    u.pinPolicy = loadLe32(payload.data() + 1);
    u.primaryDns = loadLe32(payload.data() + 5);
    u.secondaryDns = loadLe32(payload.data() + 9);
    // The text is zero-terminated: a server that pads it or sends its
    // terminator gives no zero bytes to the shown line or the log.
    const auto text = payload.subspan(13, std::min(payload.size() - 13, kUserManagementTextMax));
    u.text.assign(text.begin(), std::find(text.begin(), text.end(), uint8_t{0}));
    return u;
}

std::optional<ClientUpdate> decodeClientUpdate(std::span<const uint8_t> payload) {
    if (payload.size() < kClientUpdateSize) return std::nullopt;
    ClientUpdate c;
    std::copy_n(payload.begin(), 512, c.first.begin());
    std::copy_n(payload.begin() + 512, 40, c.second.begin());
    return c;
}

std::optional<std::array<uint8_t, 16>> decodeKeepAlive(std::span<const uint8_t> payload) {
    if (payload.size() < 16) return std::nullopt;
    std::array<uint8_t, 16> c{};
    std::copy_n(payload.begin(), 16, c.begin());
    return c;
}

void SessionInfo::clear() {
    serverVersion = {};
    OPENSSL_cleanse(cipherKey.data(), cipherKey.size());
    OPENSSL_cleanse(macKey.data(), macKey.size());
    OPENSSL_cleanse(keepAliveKey.data(), keepAliveKey.size());
}

}  // namespace corvan::client
