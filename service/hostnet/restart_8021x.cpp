#include "service/hostnet/restart_8021x.h"

#include <cstdio>
#include <vector>

#include "service/hostnet/dns_servers.h"

namespace corvan::service::hostnet {

namespace {

void passAll(const Dot1xEnvironment& env) {
    if (!env.filter || !env.filter->isOpen()) return;
    std::vector<platform::AdapterInfo> adapters;
    if (!env.filter->adapterList(adapters)) return;
    for (const auto& a : adapters) {
        bool ok = env.filter->setAdapterMode(a.handle, platform::kModePass);
        if (env.log) env.log(std::string("  ") + a.name + (ok ? ": passing\n" : ": mode not set\n"));
    }
}

}  // namespace

std::chrono::seconds Restart8021x(const Dot1xEnvironment& env) {
    auto log = [&](const std::string& text) {
        if (env.log) env.log(text);
    };
    if (!env.registry) return std::chrono::seconds(0);
    auto& reg = *env.registry;
    if (!reg.values(platform::RegistryRoot::LocalMachine, kClientKey)) return std::chrono::seconds(0);
    auto enable = reg.dword(platform::RegistryRoot::LocalMachine, kClientKey, kDot1xEnableValue);
    if (!enable) {
        log("\n.1x is disable.\n");
        return std::chrono::seconds(0);
    }
    if (*enable != 1) return std::chrono::seconds(0);
    std::chrono::seconds wait = kDot1xDefaultWait;
    if (auto t = reg.dword(platform::RegistryRoot::LocalMachine, kClientKey, kDot1xTimeValue)) {
        char text[64];
        std::snprintf(text, sizeof text, "\n.1x disable time = %d second.\n", static_cast<int>(*t));
        log(text);
        wait = std::chrono::seconds(*t);
    }
    log("\nDisable driver...\n");
    passAll(env);
    char text[64];
    std::snprintf(text, sizeof text, "\nWait for %d second...\n", static_cast<int>(wait.count()));
    log(text);
    if (env.wait) env.wait(wait);
    // The engine's capture start takes the adapters over again.
    log("\nEnable driver...\n");
    return wait;
}

}  // namespace corvan::service::hostnet
