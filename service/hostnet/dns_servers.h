// The DNS servers of the host while a session runs (mailbox commands 1005
// and 1008). The interface that leads to the VPN server (the best route to
// its address, asked of the kernel over route netlink) must exist; the
// servers are the "nameserver" lines of the resolver configuration, whose
// path is a setting (CORVAN_RESOLV_CONF, default /etc/resolv.conf). The list
// in force before the first change is kept in the registry ("NameServer"
// under the client key) until the restore puts it back.
//
//   set:     new servers first, the servers in force behind them. A list
//            equal to the one in force changes nothing. Only the first set
//            of a session saves the list in force, so a second set cannot
//            make the VPN's servers the ones a restore brings back.
//   restore: the saved list is written back and forgotten; with nothing
//            saved the resolver configuration stays as it is.
// Every server of a set must be a dotted IPv4 address: the list becomes
// lines of the resolver configuration. The file is replaced whole.
//
// Once the resolver configuration has changed (set or restore), the host's
// DNS cache is flushed so that no answer of the old servers outlives them:
// systemd-resolved's ("resolvectl flush-caches") when it runs, else nscd's
// host cache ("nscd --invalidate hosts"). When neither runs, that is logged
// once and nothing else is claimed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/systemd_unit.h"

namespace corvan::service::hostnet {

inline constexpr const char* kClientKey = "Software\\Telmoris Co.\\Corvan\\Client";
inline constexpr const char* kNameServerValue = "NameServer";
inline constexpr std::size_t kInterfaceListLimit = 98;  // characters written

// The resolver configuration: CORVAN_RESOLV_CONF or /etc/resolv.conf.
std::filesystem::path ResolvConfPath();

// The interface index of the best route to `address` (network order); 0
// when the kernel knows none or cannot be asked.
int BestRouteInterface(uint32_t address);

// The comma-joined nameserver addresses of a resolver configuration text.
std::string NameServerList(const std::string& resolvConf);
// The text with its nameserver lines replaced by `list` (comma-separated),
// at the place of the first one (at the end when there was none); the other
// lines stay as they are.
std::string WithNameServers(const std::string& resolvConf, const std::string& list);

// The host's DNS caches: which runs is told by their sockets; the commands
// run through `runner` (an argument vector, no shell).
struct DnsCache {
    platform::CommandRunner runner = platform::runCommand;
    std::filesystem::path resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
    std::filesystem::path nscdSocket = "/run/nscd/socket";
};

class DnsServers {
public:
    using Log = std::function<void(const std::string&)>;
    // Index of the interface leading to an address (network order); 0: none.
    using RouteLookup = std::function<int(uint32_t)>;

    DnsServers(platform::Registry& registry, std::filesystem::path resolvConf, Log log = {},
               RouteLookup route = BestRouteInterface, DnsCache cache = {});

    // SetDnsServers: `servers` comma-separated ("0": none), `address` the
    // VPN server's dotted address. False when the interface is not found,
    // a server is not a dotted IPv4 address, or a file or value could not
    // be written.
    bool set(const std::string& servers, const std::string& address, bool setMode);

    // The restore of a stop that cannot wait for the mailbox: the saved list,
    // if any, is written back and forgotten, whatever interface leads where.
    bool restoreSaved();

    // WriteInterfaceNameServer: the servers of the interface named
    // `adapter`; only whole addresses within kInterfaceListLimit characters.
    bool writeInterfaceNameServer(const std::string& list, const std::string& adapter);

    // Flushes the DNS cache that runs; see above.
    void flushDnsCache();

private:
    void log(const std::string& text) const {
        if (log_) log_(text);
    }
    std::optional<std::string> adapterFor(uint32_t address) const;
    bool writeServers(const std::string& list);

    platform::Registry& registry_;
    std::filesystem::path resolvConf_;
    Log log_;
    RouteLookup route_;
    DnsCache cache_;
    bool saidNoCache_ = false;
};

}  // namespace corvan::service::hostnet
