// Feeds the texts the service takes from outside while changing host
// settings and loading stored policies: a line of a client's hosts file, a
// resolver configuration, and a registry policy string.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/hostnet/dns_servers.h"
#include "service/hostnet/hosts_file.h"
#include "service/hostnet/marked_lines.h"
#include "service/spad/spad.h"
#include "service/spad/startup_policies.h"

namespace svc = corvan::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    svc::hostnet::IsAcceptableHostsLine(text);
    const std::string list = svc::hostnet::NameServerList(text);
    const std::string added = svc::hostnet::WithAddedNameServers(text, "10.0.0.53");
    // The server it adds comes first, and taking the marked lines out gives
    // back every byte of a file that held none.
    if (svc::hostnet::NameServerList(added).rfind("10.0.0.53", 0) != 0) __builtin_trap();
    std::size_t removed = 0;
    const std::string restored = svc::hostnet::WithoutMarkedLines(added, &removed);
    if (text.find(svc::hostnet::kHostsMarker) == std::string::npos && (restored != text || removed != 1))
        __builtin_trap();
    static svc::Spad spad{svc::SpadEnvironment{}};
    auto p = svc::ParseRegistryPolicy(spad, text);
    (void)list;
    (void)p;
    return 0;
}
