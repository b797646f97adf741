#include "service/hostnet/host_settings.h"

namespace corvan::service::hostnet {

void BindHostSettings(mailbox::MailboxHooks& hooks, HostSettings& settings) {
    hooks.restoreHostsFile = [&settings] {
        std::lock_guard lock(settings.mutex);
        settings.hosts.restore();
    };
    hooks.updateHosts = [&settings](const std::string& path) {
        std::lock_guard lock(settings.mutex);
        return settings.hosts.update(path);
    };
    hooks.setDnsServers = [&settings](const std::string& servers, const std::string& address, bool set) {
        std::lock_guard lock(settings.mutex);
        return settings.dns.set(servers, address, set);
    };
}

}  // namespace corvan::service::hostnet
