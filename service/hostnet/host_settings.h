// The host settings the service changes for the client, bound to the
// mailbox's hooks: the hosts file (commands 110, 113, 119, 1002) and the DNS
// servers (1005, 1008).
#pragma once

#include <filesystem>
#include <functional>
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

    HostsFile hosts;
    DnsServers dns;
};

// Fills restoreHostsFile, updateHosts and setDnsServers; `settings` must
// outlive the command server.
void BindHostSettings(mailbox::MailboxHooks& hooks, HostSettings& settings);

}  // namespace corvan::service::hostnet
