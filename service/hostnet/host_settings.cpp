#include "service/hostnet/host_settings.h"

namespace corvan::service::hostnet {

void BindHostSettings(mailbox::MailboxHooks& hooks, HostSettings& settings) {
    hooks.restoreHostsFile = [&settings] { settings.hosts.restore(); };
    hooks.updateHosts = [&settings](const std::string& path) { return settings.hosts.update(path); };
    hooks.setDnsServers = [&settings](const std::string& servers, const std::string& address, bool set) {
        return settings.dns.set(servers, address, set);
    };
}

}  // namespace corvan::service::hostnet
