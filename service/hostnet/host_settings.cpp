#include "service/hostnet/host_settings.h"

#include "service/hostnet/marked_lines.h"
#include "service/hostnet/replace_file.h"

namespace corvan::service::hostnet {

std::string HostSettings::takeOutLeftovers() {
    std::lock_guard lock(mutex);
    std::size_t fromResolvConf = 0;
    std::size_t fromHosts = 0;
    dns.restoreAdded(&fromResolvConf);
    hosts.restore(&fromHosts);
    // What could not be taken out (a file that cannot be replaced) stays.
    auto left = [this](const std::filesystem::path& file) {
        std::string text;
        std::size_t n = 0;
        if (ReadWholeFile(file, text)) WithoutMarkedLines(text, &n, instance_);
        return n;
    };
    const std::size_t leftInResolvConf = left(dns.path());
    const std::size_t leftInHosts = left(hosts.path());
    if (fromResolvConf + fromHosts + leftInResolvConf + leftInHosts == 0) return {};
    auto lines = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); };
    std::string said = "a service of this instance that did not stop left lines in the host's files: " +
                       lines(fromResolvConf) + " taken out of " + dns.path().string() + ", " + lines(fromHosts) +
                       " of " + hosts.path().string();
    if (leftInResolvConf + leftInHosts > 0)
        said += "; " + lines(leftInResolvConf + leftInHosts) + " could not be taken out and stay";
    return said;
}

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
