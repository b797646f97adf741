// The service's option sources on arbitrary bytes. Byte 0 picks the source:
//   0: corvan.conf text, with the lookups the service makes in it, and the
//      default EngineConfig it builds from the [engine] text;
//   1: LogFilter.txt, matched against packets of every direction;
//   2: the 192-byte EngineConfig as a token's module memory holds it: read
//      the way the engine reads it, then the virtual-address pool and the
//      PAT list it gives.
// An accepted EngineConfig gives a pool whose addresses stay inside its
// network; a log filter's entries have known directions.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_config.h"
#include "common/settings.h"
#include "service/engine/stages/nat.h"
#include "service/log/log_filter.h"
#include "service/spad/startup_config.h"
#include "token/memory_map.h"
#include "token/tests/usf_test_support.h"

namespace cs = corvan::service;

namespace {

void configuration(std::string_view text) {
    try {
        const corvan::common::Settings settings = corvan::common::Settings::parse(text);
        for (const char* section : {"engine", "service", "client", "policy", "log"})
            for (const char* key : {"config_default_text", "store_password", "allow_server_scripts", "port", "level"})
                (void)settings.has(section, key);
        const std::string defaultText = cs::EngineConfigDefaultText(settings);
        const corvan::common::EngineConfig config = cs::DefaultEngineConfig(defaultText);
        // The text fields end inside their 16 bytes.
        if (config.port() != corvan::common::EngineConfig::kDefaultPort) std::abort();
    } catch (const corvan::common::SettingsError&) {
    }
}

void logFilter(std::string_view text) {
    const cs::LogFilter filter = cs::LogFilter::parse(text);
    for (const auto& e : filter.entries) {
        if (e.direction != cs::PacketDirection::Any && e.direction != cs::PacketDirection::Inbound &&
            e.direction != cs::PacketDirection::Outbound)
            std::abort();
    }
    cs::FilterPacket p;
    for (bool received : {false, true}) {
        p.received = received;
        p.source = inet_addr("10.0.0.2");
        p.destination = inet_addr("203.0.113.9");
        p.protocol = 6;
        p.sourcePort = 40000;
        p.destinationPort = 443;
        (void)filter.match(p);
        // An entry naming nothing matches everything.
        if (filter.loaded && !filter.entries.empty()) {
            bool any = false;
            for (const auto& e : filter.entries)
                any |= e.direction == cs::PacketDirection::Any && e.source == 0 && e.destination == 0 && e.protocol == 0;
            if (any && !filter.match(p)) std::abort();
        }
    }
}

void engineConfig(const std::uint8_t* data, std::size_t size) {
    corvan::token::testing::FakeToken token(corvan::token::kKindTovi2);
    corvan::token::testing::Bytes block(corvan::common::EngineConfig::kSize, 0);
    std::memcpy(block.data(), data, std::min(size, block.size()));
    token.WriteFreeMemory(corvan::token::kMemEngineConfig, static_cast<int>(block.size()), block.data());
    if (!cs::ReadEngineConfig(token)) return;
    corvan::common::EngineConfig config;
    std::memcpy(config.data(), block.data(), block.size());
    const std::vector<std::uint32_t> pat = cs::PatServers(config);
    if (pat.size() > static_cast<std::size_t>(corvan::common::EngineConfig::kPatServerCount)) std::abort();
    (void)cs::ToNetworkOrder(config);

    // The engine's pool: addresses in network order.
    const std::uint32_t network = htonl(config.poolNetwork());
    const std::uint32_t mask = htonl(config.poolMask());
    cs::NatTables tables;
    tables.reset(cs::MakeVirtualIpPool(network, mask));
    std::lock_guard g(tables.lock());
    for (int i = 0; i < 3; ++i) {
        const auto address = tables.assignVirtualIp();
        if (!address) break;
        if ((*address & mask) != (network & mask)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: configuration(text); break;
    case 1: logFilter(text); break;
    default: engineConfig(data + 1, size - 1); break;
    }
    return 0;
}
