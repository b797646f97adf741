// The host settings the service changes for the client, bound to the
// mailbox's hooks: the hosts file (commands 110, 113, 119, 1002) and the DNS
// servers (1005, 1008). The service's stop gives both back (restoreAll),
// a clean stop as well as one that ran out of time; one change at a time.
// What a service of the instance that did not stop (killed, crashed, the
// machine's power gone) left in the files is taken out at the next start,
// before any session can exist (takeOutLeftovers).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/instance.h"
#include "platform/registry.h"
#include "service/hostnet/dns_servers.h"
#include "service/hostnet/hosts_file.h"
#include "service/mailbox/command_server.h"

namespace corvan::service::hostnet {

struct HostSettings {
    // The lines added and taken out are `instance`'s (marked_lines.h).
    HostSettings(platform::Registry& registry, std::filesystem::path hostsFile, std::filesystem::path resolvConf,
                 std::function<void(const std::string&)> log, const std::string& instance = platform::instanceName())
        : hosts(std::move(hostsFile), log, instance),
          dns(registry, std::move(resolvConf), log, BestRouteInterface, DnsCache{}, instance),
          instance_(instance) {}

    // Takes out every line this instance's service added to the hosts file
    // and the resolver configuration.
    void restoreAll() {
        std::lock_guard lock(mutex);
        hosts.restore();
        dns.restoreAdded();
    }

    // At start, before the mailbox serves: takes out the lines an earlier
    // service of the instance added and never took out. The line to log
    // (empty when there were none): how many went from which file.
    std::string takeOutLeftovers();

    HostsFile hosts;
    DnsServers dns;
    std::mutex mutex;  // one change of the host's files at a time

private:
    std::string instance_;
};

// Fills restoreHostsFile, updateHosts and setDnsServers; `settings` must
// outlive the command server.
void BindHostSettings(mailbox::MailboxHooks& hooks, HostSettings& settings);

}  // namespace corvan::service::hostnet
