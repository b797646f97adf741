// The DNS servers of the host while a session runs (mailbox commands 1005
// and 1008). The interface that leads to the VPN server (the best route to
// its address, asked of the kernel over route netlink) must exist; the
// servers are the "nameserver" lines of the resolver configuration, whose
// path is a setting (CORVAN_RESOLV_CONF, default /etc/resolv.conf).
//
//   set:     a "nameserver" line for each new server, marked as the
//            service's (marked_lines.h), goes before the file's first
//            nameserver line (at the end when it has none): the new servers
//            first, the servers in force behind them. A list equal to the
//            one in force changes nothing; "0" adds no server.
//   restore: the instance's marked lines are taken out, and nothing else
//            (another instance's stay).
// Every other line stays byte for byte: comments, "search", "options",
// IPv6 servers, a server's own comment, and whatever an administrator
// changed during the session. There is no length limit to cut a list at:
// the file's servers are never rewritten. The list in force before the
// first set is kept in the registry ("NameServer" under the client key)
// until the restore, as a record; the restore goes by the marks, which
// outlive a crash in the file itself.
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
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/systemd_unit.h"
#include "service/hostnet/marked_lines.h"

namespace corvan::service::hostnet {

inline constexpr const char* kClientKey = "Software\\Telmoris Co.\\Corvan\\Client";
inline constexpr const char* kNameServerValue = "NameServer";

// The resolver configuration: CORVAN_RESOLV_CONF or /etc/resolv.conf.
std::filesystem::path ResolvConfPath();

// The interface index of the best route to `address` (network order); 0
// when the kernel knows none or cannot be asked.
int BestRouteInterface(uint32_t address);

// The comma-joined nameserver addresses of a resolver configuration text.
std::string NameServerList(const std::string& resolvConf);
// The text with a marked nameserver line for each server of `list`
// (comma-separated) before its first nameserver line, at the end when it has
// none; every byte of the text stays. WithoutMarkedLines takes them out.
std::string WithAddedNameServers(const std::string& resolvConf, const std::string& list,
                                 std::string_view instance = kDefaultInstance);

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

    // `instance` names whose marked lines are added and taken out.
    DnsServers(platform::Registry& registry, std::filesystem::path resolvConf, Log log = {},
               RouteLookup route = BestRouteInterface, DnsCache cache = {}, std::string instance = kDefaultInstance);

    // SetDnsServers: `servers` comma-separated ("0": none), `address` the
    // VPN server's dotted address. False when the interface is not found,
    // a server is not a dotted IPv4 address, or a file or value could not
    // be written.
    bool set(const std::string& servers, const std::string& address, bool setMode);

    // The restore of the service's stop, which does not wait for the
    // mailbox: the marked lines are taken out, whatever interface leads
    // where. True when the file is as it should be; `removed` (when given)
    // counts the lines taken out.
    bool restoreAdded(std::size_t* removed = nullptr);

    // Flushes the DNS cache that runs; see above.
    void flushDnsCache();

    const std::filesystem::path& path() const { return resolvConf_; }

private:
    void log(const std::string& text) const {
        if (log_) log_(text);
    }
    std::optional<std::string> adapterFor(uint32_t address) const;
    // Takes out the marked lines; `removed` counts them.
    bool takeOutAdded(std::size_t& removed);

    platform::Registry& registry_;
    std::filesystem::path resolvConf_;
    Log log_;
    RouteLookup route_;
    DnsCache cache_;
    std::string instance_;
    bool saidNoCache_ = false;
};

}  // namespace corvan::service::hostnet
