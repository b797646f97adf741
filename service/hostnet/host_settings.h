// The host settings the service changes for the client, bound to the
// mailbox's hooks: the hosts file (commands 110, 113, 119, 1002) and the DNS
// servers (1005, 1008). The service's stop gives both back (restoreAll),
// a clean stop as well as one that ran out of time; one change at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/registry.h"
#include "service/hostnet/dns_servers.h"
#include "service/hostnet/hosts_file.h"
#include "service/mailbox/command_server.h"

namespace corvan::service::hostnet {

struct HostSettings {
    HostSettings(platform::Registry& registry, std::filesystem::path hostsFile, std::filesystem::path resolvConf,
                 std::function<void(const std::string&)> log)
        : hosts(std::move(hostsFile), log), dns(registry, std::move(resolvConf), log) {}

    // Takes out every line the service added to the hosts file and the
    // resolver configuration.
    void restoreAll() {
        std::lock_guard lock(mutex);
        hosts.restore();
        dns.restoreAdded();
    }

    HostsFile hosts;
    DnsServers dns;
    std::mutex mutex;  // one change of the host's files at a time
};

// Fills restoreHostsFile, updateHosts and setDnsServers; `settings` must
// outlive the command server.
void BindHostSettings(mailbox::MailboxHooks& hooks, HostSettings& settings);

}  // namespace corvan::service::hostnet
