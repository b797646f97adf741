// The lease files of networkd and dhclient, as the report reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client/settings/diagnostics/dhcp_lease.h"

namespace corvan::client::diagnostics {
namespace {

constexpr const char* kNetworkd =
    "# This is private data. Do not parse.\n"
    "ADDRESS=192.0.2.10\nNETMASK=255.255.255.0\nROUTER=192.0.2.1\n"
    "SERVER_ADDRESS=192.0.2.1\nT1=1800\nT2=3150\nLIFETIME=3600\nDNS=192.0.2.53\n";

// Two blocks for eth0 (the later one counts) and one for another interface.
constexpr const char* kDhclient =
    "lease {\n  interface \"eth0\";\n  fixed-address 10.0.2.15;\n  option dhcp-lease-time 86400;\n"
    "  option dhcp-server-identifier 10.0.2.2;\n  renew 2 2026/12/15 12:00:00;\n  expire 3 2026/12/16 03:00:00;\n}\n"
    "lease {\n  interface \"wlan0\";\n  option dhcp-server-identifier 198.51.100.1;\n"
    "  expire 3 2026/12/16 05:00:00;\n}\n"
    "lease {\n  interface \"eth0\";\n  option dhcp-lease-time 3600;\n  option dhcp-server-identifier 10.0.2.3;\n"
    "  expire 4 2026/12/17 01:00:00;\n}\n";

TEST(DhcpLease, NetworkdLeaseGivesServerAndExpiryFromItsWritingTime) {
    auto lease = parseNetworkdLease(kNetworkd, 1'800'000'000);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->server, "192.0.2.1");
    EXPECT_EQ(lease->obtained, 1'800'000'000);
    EXPECT_EQ(lease->expires, 1'800'003'600);

    EXPECT_FALSE(parseNetworkdLease("ADDRESS=192.0.2.10\nLIFETIME=3600\n", 0));
    EXPECT_FALSE(parseNetworkdLease("SERVER_ADDRESS=192.0.2.1; rm -rf /\n", 0));
    auto noLifetime = parseNetworkdLease("SERVER_ADDRESS=192.0.2.1\nLIFETIME=soon\n", 100);
    ASSERT_TRUE(noLifetime);
    EXPECT_EQ(noLifetime->expires, 0);
}

TEST(DhcpLease, DhclientTakesTheLastCompleteBlockOfTheInterface) {
    auto lease = parseDhclientLeases(kDhclient, "eth0");
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->server, "10.0.2.3");
    EXPECT_EQ(lease->expires, 1797469200);  // 2026-12-17 01:00:00 UTC
    EXPECT_EQ(lease->obtained, 1797469200 - 3600);

    auto other = parseDhclientLeases(kDhclient, "wlan0");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->server, "198.51.100.1");
    EXPECT_EQ(other->obtained, 0);  // no lease time: not guessed

    EXPECT_FALSE(parseDhclientLeases(kDhclient, "eth1"));
    // A block cut short by a write in progress is not read.
    EXPECT_FALSE(parseDhclientLeases("lease {\n  interface \"eth0\";\n  option dhcp-server-identifier 10.0.2.2;\n",
                                     "eth0"));
    EXPECT_FALSE(parseDhclientLeases("", "eth0"));
}

TEST(DhcpLease, FindPrefersNetworkdThenTheNewestDhclientFile) {
    const auto dir = std::filesystem::temp_directory_path() / ("dhcp-lease-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "netif");
    std::filesystem::create_directories(dir / "dhcp");
    std::ofstream(dir / "dhcp" / "dhclient.eth0.leases") << kDhclient;
    std::ofstream(dir / "dhcp" / "dhclient.old.leases")
        << "lease {\n  interface \"eth0\";\n  option dhcp-server-identifier 10.9.9.9;\n"
           "  expire 1 2020/01/06 00:00:00;\n}\n";
    std::ofstream(dir / "dhcp" / "notes.txt") << kDhclient;

    auto fromDhclient = findDhcpLease("eth0", 7, dir / "netif", dir / "dhcp");
    ASSERT_TRUE(fromDhclient);
    EXPECT_EQ(fromDhclient->server, "10.0.2.3");

    std::ofstream(dir / "netif" / "7") << kNetworkd;
    auto fromNetworkd = findDhcpLease("eth0", 7, dir / "netif", dir / "dhcp");
    ASSERT_TRUE(fromNetworkd);
    EXPECT_EQ(fromNetworkd->server, "192.0.2.1");

    EXPECT_FALSE(findDhcpLease("lo", 1, dir / "netif", dir / "missing"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvan::client::diagnostics
