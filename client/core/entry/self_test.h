// The console's self-test (-t): five probes run in order, each reported as
// one log line, the whole as one summary line.
//   1. the packet-filter kit the configuration names
//   2. the service: IpcPing over the mailbox (50 tries each way)
//   3. IP traffic: the kernel's received and delivered datagram counters,
//      non-zero and moving within the wait
//   4. ICMP echoes to the configured hosts through a datagram ICMP socket;
//      passes when one of them answers
//   5. a default route in the kernel's routing tables (netlink)
// Settings ([client] of corvan.conf):
//   selftest_hosts            names or addresses, blank- or comma-separated
//                             (default: a public DNS server and a web host)
//   selftest_traffic_wait_ms  wait between the two counter reads (25000)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvan::common {
class Settings;
}

namespace corvan::client::entry {

struct SelfTestSettings {
    std::string packetFilter = "memory";
    std::vector<std::string> hosts{"9.9.9.9", "www.debian.org"};
    int trafficWaitMs = 25000;
    int echoTimeoutMs = 20000;
};
SelfTestSettings selfTestSettings(const common::Settings& settings);

// The packet-filter kit the settings name: its expected version and loaded
// state (the Linux kit: only /dev/net/tun, as opening it would take over
// interfaces). detail: what was found, for a log line.
bool probeKit(const SelfTestSettings& s, std::string& detail);

// The kernel's IPv4 InReceives and InDelivers counters (/proc/net/snmp).
struct IpCounters {
    std::uint64_t received = 0;
    std::uint64_t delivered = 0;
};
std::optional<IpCounters> readIpCounters(const std::string& snmpFile = "/proc/net/snmp");

// One ICMP echo to `host` (resolved to IPv4) and its reply, within the time.
bool icmpEcho(const std::string& host, int timeoutMs, std::string& detail);
// Whether the kernel has an IPv4 default route.
bool hasDefaultRoute();

// Runs the probes; true when all passed.
bool runSelfTest(const SelfTestSettings& settings);

}  // namespace corvan::client::entry
