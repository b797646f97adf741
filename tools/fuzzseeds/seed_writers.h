// Shared pieces of the seed generator: writing a seed, little-endian fields,
// and the records several targets' seeds are made of.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crlib.h"
#include "policy/modern_policy_ini_store.h"
#include "service/engine/tunnel/tunnel_packet.h"
#include "sim/server/config_messages.h"

namespace corvan::fuzzseeds {

using Bytes = std::vector<std::uint8_t>;

// Writes OUT/<target>/<name>.
void write(const std::string& target, const std::string& name, const Bytes& bytes);
std::string readText(const std::filesystem::path& path);
// The seeds of the targets that drive whole subsystems (more_seeds.cpp).
void moreSeeds(const std::filesystem::path& root);

inline void put16(Bytes& to, std::uint16_t v) {
    to.push_back(static_cast<std::uint8_t>(v));
    to.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& to, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A buffer of records behind its u32 length word (the word counts itself).
inline Bytes lengthHeaded(const Bytes& records) {
    Bytes b;
    put32(b, static_cast<std::uint32_t>(records.size() + 4));
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

// The session block of IpcSessionInfo: local, server, owner, alias bytes, aliases.
inline Bytes sessionBlock(std::uint32_t local, std::uint32_t server, std::uint32_t owner,
                          const std::vector<std::uint32_t>& aliases) {
    Bytes b(16 + 4 * (aliases.size() + 1), 0);
    set32(b, 0, local);
    set32(b, 4, server);
    set32(b, 8, owner);
    set32(b, 12, static_cast<std::uint32_t>(4 * (aliases.size() + 1)));
    for (std::size_t i = 0; i < aliases.size(); ++i) set32(b, 16 + 4 * i, aliases[i]);
    return b;
}

// The "hash << 16 | cipher" word of a simple policy record (md5, vesk2fast).
inline std::uint32_t algorithmWord() {
    std::int32_t md5 = 0, cipher = 0;
    crypto::crlib_algorithm_id("md5", &md5);
    crypto::crlib_algorithm_id("vesk2fast", &cipher);
    return (static_cast<std::uint32_t>(md5) << 16) | static_cast<std::uint32_t>(cipher);
}

// One 288-byte simple policy record: peer and mask (network order),
// protocol, four 64-byte keys, SPI base, ports, algorithms, compress.
inline Bytes simpleRecord(std::uint32_t peer, std::uint32_t mask, std::uint8_t protocol, std::uint32_t spiBase,
                          std::uint32_t portLow, std::uint32_t portHigh, std::uint32_t algorithms) {
    Bytes r(288, 0);
    set32(r, 0, peer);
    set32(r, 4, mask);
    r[8] = protocol;
    for (std::size_t i = 0; i < 64; ++i) {
        r[9 + i] = static_cast<std::uint8_t>(0x10 + i);
        r[73 + i] = static_cast<std::uint8_t>(0x20 + i);
        r[137 + i] = static_cast<std::uint8_t>(0x30 + i);
        r[201 + i] = static_cast<std::uint8_t>(0x40 + i);
    }
    set32(r, 268, spiBase);
    set32(r, 272, portLow);
    set32(r, 276, portHigh);
    set32(r, 280, algorithms);
    r[284] = 1;
    return r;
}

// The stored records (272 bytes each) of an ini text.
inline Bytes policyRecords(const std::string& ini) {
    std::vector<policy::PolicyPublicStruct> records;
    if (!policy::ModernPolicyIniStore::parseText(ini, records) || records.empty())
        throw std::runtime_error("the ini sample holds no records");
    Bytes out;
    for (const auto& r : records) out.insert(out.end(), r.bytes().begin(), r.bytes().end());
    return out;
}

// An Ethernet frame with an IPv4/UDP packet of `payload` bytes; addresses in
// network order, ports in host order; checksums right.
inline Bytes udpFrame(std::uint32_t source, std::uint32_t destination, std::uint16_t sourcePort,
                      std::uint16_t destinationPort, std::size_t payload, std::uint8_t protocol = 17) {
    Bytes f(14 + 28 + payload, 0);
    f[12] = 0x08;
    std::uint8_t* ip = f.data() + 14;
    const std::size_t total = 28 + payload;
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[5] = 0x2A;
    ip[8] = 64;
    ip[9] = protocol;
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    const std::uint16_t sum = service::InternetChecksum(ip, 20);
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum);
    std::uint8_t* udp = ip + 20;
    udp[0] = static_cast<std::uint8_t>(sourcePort >> 8);
    udp[1] = static_cast<std::uint8_t>(sourcePort);
    udp[2] = static_cast<std::uint8_t>(destinationPort >> 8);
    udp[3] = static_cast<std::uint8_t>(destinationPort);
    udp[4] = static_cast<std::uint8_t>((8 + payload) >> 8);
    udp[5] = static_cast<std::uint8_t>(8 + payload);
    for (std::size_t i = 0; i < payload; ++i) udp[8 + i] = static_cast<std::uint8_t>('a' + i % 26);
    return f;
}

// A server configuration with one record of every kind.
inline sim::ScriptedConfiguration sampleConfiguration() {
    sim::ScriptedConfiguration c;
    c.specificPolicies = {0, 0, 0, 0};
    const Bytes rule = simpleRecord(0x0000100A, 0x0000FFFF, 6, 2000, 443, 443, 0);
    c.specificPolicies.insert(c.specificPolicies.end(), rule.begin(), rule.end());
    c.aliases = {7, 100, 51, 198};
    c.advancedPolicies = Bytes(16, 0);
    Bytes server(72, 0);
    server[0] = 203;
    server[1] = 0;
    server[2] = 113;
    server[3] = 1;
    server[4] = 0x94;
    server[5] = 0x11;
    c.serverInfo = server;
    c.serverOrder = "RND";
    Bytes dns(68, 0);
    set32(dns, 0, 0x0100000A);
    const char name[] = "intranet.corp";
    std::memcpy(dns.data() + 4, name, sizeof name - 1);
    c.dnsTable = dns;
    Bytes script(520, 0);
    std::memcpy(script.data(), "logon", 5);
    std::memcpy(script.data() + 20, "echo hello", 10);
    c.scripts = script;
    return c;
}

}  // namespace corvan::fuzzseeds
