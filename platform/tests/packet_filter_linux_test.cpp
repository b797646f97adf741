// The Linux kit's parts that need no privileges: completing checksums left
// to hardware, and the messages of a start that cannot happen. The kit
// itself runs end to end in scripts/netns-test (CTest label "netns").
#include "platform/packet_filter/linux_kit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace corvan::platform {
namespace {

// Ethernet + IPv4 (192.168.7.1 -> 192.168.7.200) + the given segment.
std::vector<uint8_t> ipv4Frame(uint8_t protocol, const std::vector<uint8_t>& segment, uint16_t fragField = 0) {
    const size_t total = 20 + segment.size();
    std::vector<uint8_t> f;
    f.reserve(14 + total);
    for (uint8_t b : {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00}) f.push_back(b);
    const uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, uint8_t(fragField >> 8),
                            uint8_t(fragField), 64, protocol, 0, 0, 192, 168, 7, 1, 192, 168, 7, 200};
    f.insert(f.end(), ip, ip + 20);
    f.insert(f.end(), segment.begin(), segment.end());
    return f;
}

std::vector<uint8_t> udpSegment(uint16_t partial) {
    const char payload[] = "corvan checksum!x";  // 17 bytes: an odd length
    std::vector<uint8_t> s;
    s.reserve(25);
    for (uint8_t b : {0x9c, 0x40, 0, 53, 0, 25}) s.push_back(b);
    s.push_back(uint8_t(partial >> 8));
    s.push_back(uint8_t(partial));
    for (int i = 0; i < 17; ++i) s.push_back(uint8_t(payload[i]));
    return s;
}

std::vector<uint8_t> tcpSegment(uint16_t partial) {
    return {0xc7, 0x38, 0x01, 0xbb, 1, 2, 3, 4, 0, 0, 0, 0, 0x50, 0x02, 0xfa, 0xf0,
            uint8_t(partial >> 8), uint8_t(partial), 0, 0, 1, 2, 3};
}

// Expected checksums computed apart, with Python's own ones'-complement sum.
TEST(LinuxPacketFilter, CompletesUdpAndTcpChecksumsLeftToHardware) {
    for (auto [frame, at, expected] : {std::tuple{ipv4Frame(17, udpSegment(0x1234)), size_t(14 + 20 + 6), 0x570d},
                                       std::tuple{ipv4Frame(6, tcpSegment(0xbeef)), size_t(14 + 20 + 16), 0x53d9}}) {
        ASSERT_TRUE(completeIpv4Checksum(frame.data(), frame.size()));
        EXPECT_EQ(frame[at] << 8 | frame[at + 1], expected);
    }
}

TEST(LinuxPacketFilter, LeavesEverythingElseAlone) {
    auto arp = ipv4Frame(17, udpSegment(7));
    arp[12] = 0x08, arp[13] = 0x06;
    auto badVersion = ipv4Frame(17, udpSegment(7));
    badVersion[14] = 0x65;
    auto shortHeader = ipv4Frame(17, udpSegment(7));
    shortHeader[14] = 0x44;
    auto overlong = ipv4Frame(17, udpSegment(7));
    overlong[17] += 1;  // total length one past the frame
    const struct {
        std::vector<uint8_t> frame;
        const char* what;
    } cases[] = {
        {ipv4Frame(1, {8, 0, 0, 0, 0, 1, 0, 1}), "ICMP"},
        {ipv4Frame(17, udpSegment(7), 0x2000), "first fragment"},
        {ipv4Frame(17, udpSegment(7), 0x0003), "later fragment"},
        {arp, "not IPv4"},
        {badVersion, "IP version 6 in an IPv4 frame"},
        {shortHeader, "header length below 20"},
        {overlong, "total length past the frame"},
        {ipv4Frame(6, {1, 2, 3, 4, 5, 6, 7, 8}), "TCP too short for its checksum"},
        {std::vector<uint8_t>(20, 0), "runt"},
    };
    for (const auto& c : cases) {
        auto copy = c.frame;
        EXPECT_FALSE(completeIpv4Checksum(copy.data(), copy.size())) << c.what;
        EXPECT_EQ(copy, c.frame) << c.what;
    }
}

TEST(LinuxPacketFilter, StartThatCannotHappenSaysWhyAndStaysClosed) {
    const struct {
        std::vector<std::string> interfaces;
        const char* message;
    } cases[] = {
        {{}, "no interface to manage"},
        {{"nosuch0"}, "nosuch0: no such interface"},
        {{"lo"}, "lo: not an Ethernet interface"},
    };
    for (const auto& c : cases) {
        LinuxKitOptions options;
        options.interfaces = c.interfaces;
        options.mtuDecrement = 104;
        LinuxPacketFilter kit(options);
        EXPECT_FALSE(kit.isOpen()) << c.message;
        EXPECT_FALSE(kit.version().has_value());
        EXPECT_NE(kit.openError().find(c.message), std::string::npos) << kit.openError();
        std::vector<AdapterInfo> list;
        EXPECT_FALSE(kit.adapterList(list));
        PacketBlock block;
        EXPECT_FALSE(kit.readPacket(AdapterHandle{0, 1}, block));
    }
    PacketFilterSettings settings;
    settings.kind = "linux";
    settings.interfaces = {"nosuch0"};
    auto kit = openPacketFilter(settings);
    EXPECT_FALSE(kit->isOpen());
    EXPECT_NE(kit->openError().find("no such interface"), std::string::npos);
}

}  // namespace
}  // namespace corvan::platform
