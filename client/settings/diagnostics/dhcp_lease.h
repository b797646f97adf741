// DHCP leases as the lease clients of a Linux machine leave them on disk, for
// the technical report's adapter lines: systemd-networkd's lease files
// (/run/systemd/netif/leases/<interface index>) and dhclient's lease
// databases (/var/lib/dhcp/dhclient*.leases). Both readers take the file's
// text and never trust it: a malformed line is skipped, never read past.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::client::diagnostics {

struct DhcpLease {
    std::string server;     // the DHCP server's address, dotted
    int64_t obtained = 0;   // seconds since 1970
    int64_t expires = 0;
};

// systemd-networkd's lease: SERVER_ADDRESS and LIFETIME (seconds). The file
// keeps no time of its own, so `written` (the file's modification time) is
// when the lease was obtained. nullopt without a server address.
std::optional<DhcpLease> parseNetworkdLease(std::string_view text, int64_t written);

// dhclient's lease database: the last complete "lease { … }" block for
// `interfaceName`, its dhcp-server-identifier, its expiry ("expire W
// YYYY/MM/DD HH:MM:SS;", UTC) and, from dhcp-lease-time, when it was
// obtained (else the renew time's day is not guessed: obtained = 0).
// nullopt when no block for the interface has a server identifier.
std::optional<DhcpLease> parseDhclientLeases(std::string_view text, const std::string& interfaceName);

// The lease of an interface on this machine: networkd's file for its index
// under `networkdDir`, else the newest dhclient block in the *.leases files
// of `dhclientDir`.
std::optional<DhcpLease> findDhcpLease(const std::string& interfaceName, uint32_t index,
                                       const std::filesystem::path& networkdDir = "/run/systemd/netif/leases",
                                       const std::filesystem::path& dhclientDir = "/var/lib/dhcp");

}  // namespace corvan::client::diagnostics
