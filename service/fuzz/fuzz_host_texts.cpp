// Feeds the texts the service takes from outside while changing host
// settings and loading stored policies: a line of a client's hosts file, a
// resolver configuration, and a registry policy string.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/hostnet/dns_servers.h"
#include "service/hostnet/hosts_file.h"
#include "service/spad/spad.h"
#include "service/spad/startup_policies.h"

namespace svc = corvan::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    svc::hostnet::IsAcceptableHostsLine(text);
    const std::string list = svc::hostnet::NameServerList(text);
    const std::string replaced = svc::hostnet::WithNameServers(text, "10.0.0.53");
    // The servers it writes are the servers it reads back.
    if (svc::hostnet::NameServerList(replaced) != "10.0.0.53") __builtin_trap();
    static svc::Spad spad{svc::SpadEnvironment{}};
    auto p = svc::ParseRegistryPolicy(spad, text);
    (void)list;
    (void)p;
    return 0;
}
