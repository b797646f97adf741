#include "sim/server/server_wire.h"

#include <algorithm>
#include <cstring>

namespace corvan::sim {
namespace {

void le16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>((v >> shift) & 0xFF));
}
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] + 256 * p[1]); }
uint32_t rd32(const uint8_t* p) { return rd16(p) + 65536u * rd16(p + 2); }

std::string fixedText(const uint8_t* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

Bytes header(int32_t type, int32_t totalLength) {
    Bytes out;
    le32(out, static_cast<uint32_t>(type));
    le32(out, static_cast<uint32_t>(totalLength));
    return out;
}

Bytes frame(int32_t type, std::span<const uint8_t> payload) {
    Bytes out = header(type, static_cast<int32_t>(payload.size() + 8));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes helloPayload(uint16_t major, uint16_t minor, uint16_t release, uint16_t build,
                   std::span<const uint8_t> helloData) {
    Bytes out;
    for (uint16_t v : {major, minor, release, build}) le16(out, v);
    out.insert(out.end(), helloData.begin(), helloData.end());
    return out;
}

Bytes textPayload(const std::string& text, bool withZero) {
    Bytes out(text.begin(), text.end());
    if (withZero) out.push_back(0);
    return out;
}

std::optional<ClientVersionView> parseClientVersion(std::span<const uint8_t> p) {
    if (p.size() < 12) return std::nullopt;
    ClientVersionView v;
    for (size_t i = 0; i < 4; ++i) v.version[i] = rd16(&p[2 * i]);
    v.loginKind = rd16(&p[8]);
    v.authType = rd16(&p[10]);
    v.identity.assign(p.begin() + 12, p.end());
    return v;
}

std::optional<PresharedRequestView> parsePresharedRequest(std::span<const uint8_t> p) {
    if (p.size() != 86 || rd16(&p[0]) != 423) return std::nullopt;
    PresharedRequestView r;
    r.userId = rd32(&p[2]);
    std::memcpy(r.clientNonce.data(), &p[6], 16);
    r.encrypted.assign(p.begin() + 22, p.end());
    return r;
}

std::optional<MachineBlockView> parseMachineBlock(std::span<const uint8_t> b) {
    if (b.size() != wire::kMachineBlockSize) return std::nullopt;
    MachineBlockView m;
    m.computerName = fixedText(&b[0], 32);
    m.userName = fixedText(&b[32], 32);
    m.userDomain = fixedText(&b[64], 32);
    std::memcpy(m.moduleSerial.data(), &b[96], 6);
    std::memcpy(m.clientAddress.data(), &b[104], 4);
    std::memcpy(m.serverAddress.data(), &b[108], 4);
    m.macText = fixedText(&b[112], 17);
    m.osRecordSize = rd32(&b[129]);
    m.is64Bit = b[413] != 0;
    m.tail = fixedText(&b[414], 2);
    m.reservedZero = b[102] == 0 && b[103] == 0 &&
                     std::all_of(b.begin() + 285, b.begin() + 413, [](uint8_t x) { return x == 0; });
    return m;
}

}  // namespace corvan::sim
