// Modern-policy conversion: policy records to engine records, checked
// field by field and then end to end through the policy database.
#include "service/spad/modern_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/crlib.h"
#include "service/base/address.h"
#include "service/spad/spad.h"

namespace corvan::service {
namespace {

using policy::setText;

// The decimal text of a dotted quad (first octet most significant).
std::string dec(const char* dotted) { return std::to_string(ntohl(ParseDottedQuad(dotted))); }
uint32_t hostIp(const char* dotted) { return ntohl(ParseDottedQuad(dotted)); }
uint32_t netIp(const char* dotted) { return ParseDottedQuad(dotted); }

PolicyPublicStruct tunnel(const std::string& source, const std::string& destination, uint32_t tunnelId,
                          uint16_t sourceType = policy::kEndHost, uint16_t destinationType = policy::kEndHost) {
    PolicyPublicStruct p;
    p.PolicyType = policy::kPolicyHostToHost;
    p.ApplyTime = 3;
    p.Enablity = 1;
    p.sourceTunnelType = sourceType;
    setText(p.sourceTunnelValue, source);
    p.DestinationTunnelType = destinationType;
    setText(p.DestinationTunnelValue, destination);
    p.DirectionType = 0;
    p.ProtocolType = 6;
    setText(p.SourcePrt, "1000-2000");
    setText(p.DestinationPrt, "80");
    p.EncryptionAlgorithm = 0x0012;
    p.integrityAlgorithm = 0x0034;
    p.TunnelID = tunnelId;
    for (int i = 0; i < 64; ++i) {
        p.EncryptionKey[i] = static_cast<char>('a' + i % 26);
        p.integrityKey[i] = static_cast<char>('A' + i % 26);
    }
    return p;
}

PolicyPublicStruct firewall(uint16_t protocol, uint16_t direction, const char* sourcePort, const char* destinationPort) {
    PolicyPublicStruct p;
    p.PolicyType = policy::kPolicyFirewall;
    p.ApplyTime = 3;
    p.Enablity = 1;
    p.AllowPackets = 1;
    p.sourceTunnelType = policy::kEndHost;
    setText(p.sourceTunnelValue, dec("10.0.0.1"));
    p.DestinationTunnelType = policy::kEndAny;
    p.DirectionType = direction;
    p.ProtocolType = protocol;
    setText(p.SourcePrt, sourcePort);
    setText(p.DestinationPrt, destinationPort);
    return p;
}

uint32_t word(const EnginePolicyRecord& r, size_t offset) {
    uint32_t v;
    std::memcpy(&v, r.bytes.data() + offset, 4);
    return v;
}

// What one record says about stage, ends, action and SPI.
struct Shape {
    uint32_t direction;
    bool exchanged;
    uint32_t algorithms;  // 0 Forward, ~0 Reject, else Apply
    uint32_t spi;
};

// The ends are told apart by the source selector: the policy's source end
// is the one whose address is `sourceHost` (or ME).
std::vector<Shape> shapes(const std::vector<EnginePolicyRecord>& records, uint32_t sourceHost) {
    std::vector<Shape> out;
    for (const auto& r : records) {
        const bool sourceSelectorIsSourceEnd =
            (r.bytes[59] == 0) || (r.bytes[59] == 2 && word(r, 8) == sourceHost);
        out.push_back({word(r, 4), !sourceSelectorIsSourceEnd, word(r, 44), word(r, 196)});
    }
    return out;
}

constexpr uint32_t kApply = (0x34u << 16) | 0x12u;
constexpr uint32_t kFwd = 0;

void expectShapes(const std::vector<Shape>& got, const std::vector<Shape>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i + 1));
        EXPECT_EQ(got[i].direction, want[i].direction);
        EXPECT_EQ(got[i].exchanged, want[i].exchanged);
        EXPECT_EQ(got[i].algorithms, want[i].algorithms);
        EXPECT_EQ(got[i].spi, want[i].spi);
    }
}

const std::vector<uint32_t> kLocal = {netIp("192.168.7.9"), netIp("10.0.0.2")};

// --- Parsers ------------------------------------------------------------------

TEST(ModernPolicyParse, AddressAndEndTexts) {
    struct Case {
        const char* what;
        std::string text;
        uint32_t address, maskOrLast;
        bool range;
    } cases[] = {
        {"single", dec("10.0.0.1"), hostIp("10.0.0.1"), 0xFFFFFFFFu, false},
        {"subnet /8", dec("10.0.0.0") + "/8", hostIp("10.0.0.0"), 0xFF000000u, false},
        {"subnet /32", dec("10.0.0.7") + "/32", hostIp("10.0.0.7"), 0xFFFFFFFFu, false},
        {"subnet /1", "0/1", 0, 0x80000000u, false},
        {"subnet /0 is everything", "5/0", 5, 0, false},
        {"subnet /40 reads as /32", "5/40", 5, 0xFFFFFFFFu, false},
        {"range", dec("10.0.0.1") + "-" + dec("10.0.0.10"), hostIp("10.0.0.1"), hostIp("10.0.0.10"), true},
        {"not a number", "host", 0, 0xFFFFFFFFu, false},
        {"empty", "", 0, 0xFFFFFFFFu, false},
        {"digits then junk", "123abc", 123, 0xFFFFFFFFu, false},
        {"blanks and plus", "  +77", 77, 0xFFFFFFFFu, false},
        {"saturates", "99999999999", 0xFFFFFFFFu, 0xFFFFFFFFu, false},
        {"cut at 21 characters", std::string(20, '0') + "12", 1, 0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EndSelector s = ParseEndText(c.text);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.maskOrLast, c.maskOrLast);
        EXPECT_EQ(s.range, c.range);
    }
}

TEST(ModernPolicyParse, PortTexts) {
    struct Case {
        const char* text;
        uint32_t low, high;
    } cases[] = {
        {"53", 53, 53}, {"1000-2000", 1000, 2000}, {"", 0, 0}, {"any", 0, 0}, {"-80", 0, 80},
        {"0000000000080", 0, 0},  // cut to 11 characters: "00000000000"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PortRange r = ParsePortText(c.text);
        EXPECT_EQ(r.low, c.low);
        EXPECT_EQ(r.high, c.high);
    }
}

TEST(ModernPolicyParse, RecordsAfterTheLengthWord) {
    PolicyPublicStruct a = tunnel("Me", dec("10.1.0.1"), 7);
    PolicyPublicStruct b = firewall(17, 5, "1", "2");
    std::vector<uint8_t> buffer(4);
    for (const auto* p : {&a, &b}) buffer.insert(buffer.end(), p->bytes().begin(), p->bytes().end());
    buffer.push_back(0xEE);  // a stray byte past the last record

    auto all = ParsePolicyPublicStructs(buffer, 2 * 272 + 1);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], a);
    EXPECT_EQ(all[1], b);
    EXPECT_EQ(ParsePolicyPublicStructs(buffer, 272 + 271).size(), 1u);
    // A count beyond the buffer gives the records that lie whole in it.
    EXPECT_EQ(ParsePolicyPublicStructs(buffer, 0xFFFFFFFFu).size(), 2u);
    EXPECT_TRUE(ParsePolicyPublicStructs(std::span<const uint8_t>(buffer.data(), 3), 272).empty());
}

// --- Local end -----------------------------------------------------------------

TEST(ModernPolicyLocalEnd, Table) {
    struct Case {
        const char* what;
        uint16_t type;
        std::string source;
        uint32_t detSource;
        bool local;
    } cases[] = {
        {"Me text", policy::kEndUser, "Me", 0, true},
        {"Me text of any type", policy::kEndHost, "Metro", 0, true},
        {"single local address", policy::kEndHost, dec("10.0.0.2"), 0, true},
        {"single other address", policy::kEndHost, dec("10.0.0.3"), 0, false},
        {"subnet holding a local address", policy::kEndSubnet, dec("192.168.7.0") + "/24", 0, true},
        {"subnet without one", policy::kEndSubnet, dec("192.168.8.0") + "/24", 0, false},
        {"range holding one", policy::kEndSubnet, dec("10.0.0.1") + "-" + dec("10.0.0.9"), 0, true},
        {"range without one", policy::kEndSubnet, dec("10.0.0.3") + "-" + dec("10.0.0.9"), 0, false},
        {"subnet text on a host end is a single address", policy::kEndHost, dec("192.168.7.0") + "/24", 0,
         false},
        {"source gateway is local", policy::kEndHost, dec("172.16.0.1"), netIp("192.168.7.9"), true},
        {"source gateway elsewhere", policy::kEndHost, dec("172.16.0.1"), netIp("192.168.7.10"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PolicyPublicStruct p = tunnel(c.source, dec("172.20.0.1"), 1, c.type);
        p.detSourceTunnelType = c.detSource ? 1 : 0;
        p.detSourceTunnelValue = c.detSource;
        EXPECT_EQ(LocalIsSourceEnd(p, kLocal), c.local);
    }
}

// --- Tunnels ---------------------------------------------------------------------

TEST(ModernPolicyTunnel, SourceIsLocal) {
    std::vector<EnginePolicyRecord> out;
    ConvertModernPolicies(out, 1, {tunnel("Me", dec("10.1.0.1"), 950, policy::kEndUser)}, kLocal);
    expectShapes(shapes(out, 0), {{0, false, kFwd, 0}, {1, false, kApply, 950}, {0, true, kApply, 951},
                                  {1, true, kFwd, 0}});
    EXPECT_EQ(out[0].bytes[59], 0);  // ME
    EXPECT_EQ(out[0].bytes[58], 2);
    EXPECT_EQ(word(out[0], 16), hostIp("10.1.0.1"));
    EXPECT_EQ(word(out[0], 20), 0xFFFFFFFFu);
}

TEST(ModernPolicyTunnel, DestinationIsLocal) {
    std::vector<EnginePolicyRecord> out;
    ConvertModernPolicies(out, 1, {tunnel(dec("10.1.0.1"), dec("10.0.0.2"), 950)}, kLocal);
    expectShapes(shapes(out, hostIp("10.1.0.1")), {{0, false, kApply, 950}, {1, false, kFwd, 0},
                                                   {0, true, kFwd, 0}, {1, true, kApply, 951}});
}

TEST(ModernPolicyTunnel, TwoWayTcpGivesEightAndIcmpFour) {
    std::vector<EnginePolicyRecord> out;
    PolicyPublicStruct p = tunnel("Me", dec("10.1.0.1"), 960, policy::kEndUser);
    p.DirectionType = 4;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    expectShapes(shapes(out, 0), {{0, false, kFwd, 0}, {1, false, kApply, 960}, {0, true, kApply, 961},
                                  {1, true, kFwd, 0}, {0, false, kFwd, 0}, {1, false, kApply, 962},
                                  {0, true, kApply, 963}, {1, true, kFwd, 0}});
    // The first four carry the ports as written, the second four exchanged.
    EXPECT_EQ(word(out[1], 28), 1000u);
    EXPECT_EQ(word(out[1], 36), 2000u);
    EXPECT_EQ(word(out[1], 32), 80u);
    EXPECT_EQ(word(out[5], 28), 80u);
    EXPECT_EQ(word(out[5], 32), 1000u);
    EXPECT_EQ(word(out[5], 40), 2000u);

    out.clear();
    p.ProtocolType = 1;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    EXPECT_EQ(out.size(), 4u);
}

TEST(ModernPolicyTunnel, ReverseDirectionExchangesThePortTexts) {
    std::vector<EnginePolicyRecord> out;
    PolicyPublicStruct p = tunnel("Me", dec("10.1.0.1"), 10, policy::kEndUser);
    p.DirectionType = 1;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    ASSERT_EQ(out.size(), 4u);
    // Outbound as written: source ports from DestinationPrt now.
    EXPECT_EQ(word(out[1], 28), 80u);
    EXPECT_EQ(word(out[1], 32), 1000u);
    EXPECT_EQ(word(out[1], 40), 2000u);
    // Exchanged ends: the ports travel with them.
    EXPECT_EQ(word(out[2], 28), 1000u);
    EXPECT_EQ(word(out[2], 36), 2000u);
    EXPECT_EQ(word(out[2], 32), 80u);
}

TEST(ModernPolicyTunnel, ApplyRecordFields) {
    PolicyPublicStruct p = tunnel("Me", dec("10.1.0.1"), 950, policy::kEndUser);
    p.Compression = 1;
    p.detSourceTunnelType = 0;  // each packet's own source
    p.detDestinationTunnelType = 1;
    p.detDestinationTunnelValue = netIp("203.0.113.9");
    std::vector<EnginePolicyRecord> out;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    ASSERT_EQ(out.size(), 4u);

    const EnginePolicyRecord& sendApply = out[1];  // outbound, as written
    EXPECT_EQ(0, std::memcmp(sendApply.bytes.data() + 60, p.EncryptionKey, 64));
    EXPECT_EQ(0, std::memcmp(sendApply.bytes.data() + 124, p.integrityKey, 64));
    EXPECT_EQ(sendApply.bytes[208], 1);
    EXPECT_EQ(sendApply.bytes[57], 2);  // outer source: source-side gateway, per packet
    EXPECT_EQ(sendApply.bytes[56], 1);  // outer destination: the destination-side gateway
    EXPECT_EQ(word(sendApply, 52), hostIp("203.0.113.9"));
    EXPECT_EQ(word(sendApply, 24), 6u);

    const EnginePolicyRecord& receiveApply = out[2];  // inbound: no outer addresses
    EXPECT_EQ(receiveApply.bytes[56], 0);
    EXPECT_EQ(receiveApply.bytes[57], 0);
    EXPECT_EQ(word(receiveApply, 48), 0u);

    const EnginePolicyRecord& forward = out[0];  // no keys, virtual address none
    EXPECT_EQ(word(forward, 44), 0u);
    EXPECT_EQ(word(forward, 60), 0u);
    EXPECT_EQ(word(forward, 204), 0xFFFFFFFFu);
    EXPECT_EQ(word(forward, 196), 0u);
}

TEST(ModernPolicyTunnel, ExchangedApplyTakesTheOtherGateways) {
    // Destination end local: record 4 (outbound, exchanged) sends.
    PolicyPublicStruct p = tunnel(dec("10.1.0.1"), dec("10.0.0.2"), 950);
    p.detSourceTunnelType = 1;
    p.detSourceTunnelValue = netIp("198.51.100.1");
    p.detDestinationTunnelType = 1;
    p.detDestinationTunnelValue = netIp("198.51.100.2");
    std::vector<EnginePolicyRecord> out;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[3].bytes[57], 1);
    EXPECT_EQ(word(out[3], 48), hostIp("198.51.100.2"));
    EXPECT_EQ(out[3].bytes[56], 1);
    EXPECT_EQ(word(out[3], 52), hostIp("198.51.100.1"));
}

TEST(ModernPolicyTunnel, ForwardRecordNatAndVirtualAddress) {
    struct Case {
        uint16_t type;
        uint32_t value;
        uint32_t word204;
    } cases[] = {
        {0, 0, 0xFFFFFFFFu},
        {1, 0, 0},
        {2, netIp("10.8.0.5"), hostIp("10.8.0.5")},
        {9, netIp("10.8.0.5"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        PolicyPublicStruct p = tunnel("Me", dec("10.1.0.1"), 950, policy::kEndUser);
        p.AllowNat = 1;
        p.VirtualIPType = c.type;
        p.VirtualIPValue = c.value;
        std::vector<EnginePolicyRecord> out;
        ConvertModernPolicies(out, 1, {p}, kLocal);
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(word(out[3], 204), c.word204);
        EXPECT_EQ(word(out[3], 200), 0xFFFFFFFFu);
        EXPECT_EQ(word(out[1], 200), 0u);  // Apply records carry no NAT word
    }
}

TEST(ModernPolicyTunnel, SubnetAndRangeEnds) {
    PolicyPublicStruct p =
        tunnel("Me", dec("10.0.0.0") + "/8", 1, policy::kEndUser, policy::kEndSubnet);
    std::vector<EnginePolicyRecord> out;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(word(out[0], 16), hostIp("10.0.0.0"));
    EXPECT_EQ(word(out[0], 20), 0xFF000000u);
    EXPECT_EQ(out[0].bytes[210], 0);

    out.clear();
    setText(p.DestinationTunnelValue, dec("10.0.0.1") + "-" + dec("10.0.0.10"));
    ConvertModernPolicies(out, 1, {p}, kLocal);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(word(out[0], 16), hostIp("10.0.0.1"));
    EXPECT_EQ(word(out[0], 20), hostIp("10.0.0.10"));
    EXPECT_EQ(out[0].bytes[210], 1);
    // Exchanged: the range is the source selector.
    EXPECT_EQ(word(out[2], 8), hostIp("10.0.0.1"));
    EXPECT_EQ(out[2].bytes[209], 1);
    EXPECT_EQ(out[2].bytes[210], 0);

    // A range text on a host end reads as a range but carries no range flag.
    out.clear();
    p.DestinationTunnelType = policy::kEndHost;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    EXPECT_EQ(out[0].bytes[210], 0);
    // An end of type 4 is any.
    out.clear();
    p.DestinationTunnelType = policy::kEndAny;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    EXPECT_EQ(out[0].bytes[58], 1);
}

TEST(ModernPolicyConvert, DisabledAndModeZero) {
    struct Case {
        uint8_t enabled;
        uint16_t applyTime;
        int mode;
        size_t records;
    } cases[] = {
        {0, 3, 1, 0}, {0, 3, 0, 0}, {1, 1, 0, 0}, {1, 0, 0, 0}, {1, 2, 0, 4}, {1, 3, 0, 4},
        {1, 1, 1, 4}, {1, 0, 7, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.enabled) + "/" + std::to_string(c.applyTime) + "/" + std::to_string(c.mode));
        PolicyPublicStruct p = tunnel("Me", dec("10.1.0.1"), 5, policy::kEndUser);
        p.Enablity = c.enabled;
        p.ApplyTime = c.applyTime;
        std::vector<EnginePolicyRecord> out;
        ConvertModernPolicies(out, c.mode, {p}, kLocal);
        EXPECT_EQ(out.size(), c.records);
    }
}

// --- Firewall rules -----------------------------------------------------------------

TEST(ModernPolicyFirewall, RecordsAndPorts) {
    struct Port {
        bool exchanged;
        uint32_t sourceLow, sourceHigh, destinationLow, destinationHigh;
    };
    struct Case {
        const char* what;
        uint16_t protocol, direction;
        std::vector<Port> records;
    } cases[] = {
        {"UDP two-way (5)", 17, 5,
         {{true, 53, 53, 1000, 2000}, {false, 1000, 2000, 53, 53}, {true, 1000, 2000, 53, 53},
          {false, 53, 53, 1000, 2000}}},
        {"TCP two-way (4)", 6, 4,
         {{true, 53, 53, 1000, 2000}, {false, 1000, 2000, 53, 53}, {true, 1000, 2000, 53, 53},
          {false, 53, 53, 1000, 2000}}},
        {"TCP one-way (1): ports reversed", 6, 1, {{false, 53, 53, 1000, 2000}, {true, 1000, 2000, 53, 53}}},
        {"TCP one-way (2): ports reversed", 6, 2, {{false, 53, 53, 1000, 2000}, {true, 1000, 2000, 53, 53}}},
        {"UDP other (7): ports with their ends", 17, 7,
         {{false, 1000, 2000, 53, 53}, {true, 53, 53, 1000, 2000}}},
        {"ICMP one-way", 1, 7, {{false, 1000, 2000, 53, 53}}},
        {"ICMP two-way", 1, 4, {{false, 1000, 2000, 53, 53}, {true, 53, 53, 1000, 2000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EnginePolicyRecord> out;
        ConvertModernPolicies(out, 1, {firewall(c.protocol, c.direction, "1000-2000", "53")}, kLocal);
        ASSERT_EQ(out.size(), c.records.size());
        for (size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& r = out[i];
            EXPECT_EQ(word(r, 4), 1u);
            EXPECT_EQ(word(r, 44), 0u);  // Forward
            EXPECT_EQ(word(r, 196), 0u);
            EXPECT_EQ(r.bytes[c.records[i].exchanged ? 58 : 59], 2);  // the host end
            EXPECT_EQ(r.bytes[c.records[i].exchanged ? 59 : 58], 1);  // the any end
            EXPECT_EQ(word(r, 28), c.records[i].sourceLow);
            EXPECT_EQ(word(r, 36), c.records[i].sourceHigh);
            EXPECT_EQ(word(r, 32), c.records[i].destinationLow);
            EXPECT_EQ(word(r, 40), c.records[i].destinationHigh);
        }
    }
}

TEST(ModernPolicyFirewall, DenyIsReject) {
    PolicyPublicStruct p = firewall(6, 2, "", "");
    p.AllowPackets = 0;
    std::vector<EnginePolicyRecord> out;
    ConvertModernPolicies(out, 1, {p}, kLocal);
    ASSERT_EQ(out.size(), 2u);
    for (const auto& r : out) {
        EXPECT_EQ(word(r, 44), 0xFFFFFFFFu);
        EXPECT_EQ(word(r, 28), 0u);  // empty text: any port
        EXPECT_EQ(word(r, 60), 0u);  // no keys
    }
}

// --- Through the database ---------------------------------------------------------

// The records as the database makes them into policies: addresses, ports,
// gateways and virtual addresses must come out in network byte order.
TEST(ModernPolicyDatabase, PoliciesCarryNetworkOrder) {
    ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK);
    int32_t md5 = 0, cipher = 0;
    ASSERT_EQ(crypto::crlib_algorithm_id("md5", &md5), crypto::CRLIB_OK);
    ASSERT_EQ(crypto::crlib_algorithm_id("vesk2fast", &cipher), crypto::CRLIB_OK);

    SpadEnvironment env;
    env.workers = 2;
    env.port = 4500;
    Spad spad(env);
    spad.setLocalAddresses(kLocal);

    PolicyPublicStruct t = tunnel("Me", dec("10.1.0.1"), 950, policy::kEndUser);
    t.integrityAlgorithm = static_cast<uint32_t>(md5);
    t.EncryptionAlgorithm = static_cast<uint32_t>(cipher);
    t.detDestinationTunnelType = 1;
    t.detDestinationTunnelValue = netIp("203.0.113.9");
    t.VirtualIPType = 2;
    t.VirtualIPValue = netIp("10.8.0.5");
    PolicyPublicStruct f = firewall(17, 7, "1000-2000", "53");

    std::vector<EnginePolicyRecord> records;
    ConvertModernPolicies(records, 1, {t, f}, kLocal);
    ASSERT_EQ(records.size(), 6u);
    AddPolicyRecords(spad, records);

    // Prepending keeps the record order: inbound list holds records 1 and 3.
    ASSERT_EQ(spad.inbound().size(), 2u);
    ASSERT_EQ(spad.outbound().size(), 4u);
    const EnginePolicy& send = *spad.outbound()[0];
    EXPECT_EQ(send.action, kActionApply);
    EXPECT_EQ(send.source, kAddressMe);
    EXPECT_EQ(send.destination, netIp("10.1.0.1"));
    EXPECT_EQ(send.destinationMask, 0xFFFFFFFFu);
    EXPECT_EQ(send.sourcePortLow, htons(1000));
    EXPECT_EQ(send.sourcePortHigh, htons(2000));
    EXPECT_EQ(send.destinationPortLow, htons(80));
    EXPECT_EQ(send.sa.spi, 950u);
    EXPECT_EQ(send.sa.outerDestination, netIp("203.0.113.9"));
    EXPECT_EQ(send.hashId, static_cast<uint32_t>(md5));

    const EnginePolicy& back = *spad.outbound()[1];  // outbound, exchanged, Forward
    EXPECT_EQ(back.action, kActionForward);
    EXPECT_EQ(back.source, netIp("10.1.0.1"));
    EXPECT_EQ(back.virtualIp, netIp("10.8.0.5"));

    const EnginePolicy& receive = *spad.inbound()[1];
    EXPECT_EQ(receive.action, kActionApply);
    EXPECT_EQ(receive.sa.spi, 951u);
    EXPECT_EQ(spad.findBySpi(951), &receive);

    const EnginePolicy& rule = *spad.outbound()[2];
    EXPECT_EQ(rule.source, netIp("10.0.0.1"));
    EXPECT_EQ(rule.destination, 0u);
    EXPECT_EQ(rule.destinationMask, 0u);
    EXPECT_EQ(rule.sourcePortLow, htons(1000));
    EXPECT_EQ(rule.destinationPortHigh, htons(53));
}

}  // namespace
}  // namespace corvan::service
