#include "service/spad/startup_config.h"

#include <arpa/inet.h>

#include <array>
#include <optional>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/common_tools.h"
#include "token/memory_map.h"
#include "token/usf/login_type_usf.h"

namespace corvan::service {

namespace {

constexpr std::size_t kPatEndOffset = common::EngineConfig::kPatServersOffset + 4 * common::EngineConfig::kPatServerCount;
constexpr std::size_t kValuesOffset = 124;
constexpr std::size_t kValuesEndOffset = 152;

// The block read from a module into `out`; `out` changes only on success.
bool readBlock(token::LoginType& login, common::EngineConfig& out) {
    std::array<uint8_t, common::EngineConfig::kSize> bytes{};
    if (login.ReadFreeMemory(token::kMemEngineConfig, static_cast<int>(bytes.size()), bytes.data()) != 0)
        return false;
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return true;
}

// A dotted address as a host-order number; nullopt for text that is no address.
std::optional<uint32_t> hostOrderAddress(const std::string& text) {
    in_addr a{};
    if (text.size() > kPatTextLimit || inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

void bigEndian32(common::EngineConfig& out, std::size_t offset, uint32_t v) {
    uint32_t n = htonl(v);
    std::memcpy(out.data() + offset, &n, 4);
}

void bigEndian16(common::EngineConfig& out, std::size_t offset, uint16_t v) {
    uint16_t n = htons(v);
    std::memcpy(out.data() + offset, &n, 2);
}

}  // namespace

std::string EngineConfigDefaultText(const common::Settings& settings) {
    auto v = settings.get("engine", "config_default_text");
    if (!v || v->empty()) return std::string(common::EngineConfig::kDefaultText);
    return std::string(v->view());
}

common::EngineConfig DefaultEngineConfig(std::string_view text) { return common::EngineConfig(text); }

bool ReadEngineConfig(token::LoginType& login) {
    common::EngineConfig config;
    if (!readBlock(login, config)) return false;
    return (config.poolNetwork() & config.poolMask()) == config.poolNetwork();
}

bool LoadEngineConfig(common::EngineConfig& config, const EngineConfigSources& sources) {
    if (sources.settle.count() > 0) {
        if (sources.wait) {
            if (!sources.wait(sources.settle)) return false;
        } else {
            std::this_thread::sleep_for(sources.settle);
        }
    }
    std::string message, path;
    if (common::readModuleLessOption(message, path)) {
        auto usf = sources.makeUsf ? sources.makeUsf() : std::make_unique<token::LoginTypeUSF>();
        usf->SetFileName(path.c_str());
        bool read = false;
        if (usf->OpenDevice(0) == 0 && ReadEngineConfig(*usf)) read = readBlock(*usf, config);
        usf->CloseDevice();
        return read;
    }
    bool read = false;
    if (sources.currentToken) {
        sources.currentToken([&](token::LoginType* login) {
            if (!login || login->GetModuleCount() == 0) return;
            // Used as the last attach left it: the monitor keeps open the
            // module whose configuration it accepted.
            read = readBlock(*login, config);
        });
    }
    return read;
}

void LoadPatServers(common::EngineConfig& config, platform::Registry& registry,
                    const std::function<void(const std::string&)>& log) {
    auto say = [&](const std::string& s) {
        if (log) log(s);
    };
    auto values = registry.values(platform::RegistryRoot::LocalMachine, kPatServerKey);
    bool fromRegistry = false;
    if (values) {
        say("\nReading PAT from Registry.");
        auto active = registry.dword(platform::RegistryRoot::LocalMachine, kPatServerKey, kPatActiveValue);
        if (active && *active != 0 && !values->empty()) {
            fromRegistry = true;
            // Every value but "Active" names one server: PAT1 .. PAT(v-1).
            const int count = static_cast<int>(values->size()) - 1;
            int entry = 0;
            for (int i = 1; i <= count && entry < common::EngineConfig::kPatServerCount; ++i, ++entry) {
                char name[16];
                std::snprintf(name, sizeof name, "PAT%d", i);
                auto text = registry.string(platform::RegistryRoot::LocalMachine, kPatServerKey, name);
                if (!text) continue;
                auto address = hostOrderAddress(*text);
                const std::size_t offset = common::EngineConfig::kPatServersOffset + 4 * static_cast<std::size_t>(entry);
                if (!address) {
                    config.setU32At(offset, 0xFFFFFFFFu);
                } else if (*address != 0) {
                    config.setU32At(offset, *address);
                }
            }
            config.setU32At(common::EngineConfig::kPatServersOffset + 4 * static_cast<std::size_t>(entry), 0);
        }
    }
    if (!fromRegistry) {
        config.setU32At(kPatEndOffset, 0);
        say("\nReading PAT IP Address from module.");
    }
}

std::vector<uint32_t> PatServers(const common::EngineConfig& config) {
    std::vector<uint32_t> out;
    for (int i = 0; i < common::EngineConfig::kPatServerCount; ++i) {
        uint32_t v = config.u32At(common::EngineConfig::kPatServersOffset + 4 * static_cast<std::size_t>(i));
        if (v == 0) break;
        out.push_back(htonl(v));
    }
    return out;
}

common::EngineConfig ToNetworkOrder(const common::EngineConfig& config) {
    common::EngineConfig out = config;
    for (std::size_t offset : {std::size_t{10}, std::size_t{16}, std::size_t{18}}) bigEndian16(out, offset, config.u16At(offset));
    for (std::size_t offset : {std::size_t{12}, std::size_t{84}, std::size_t{88}}) bigEndian32(out, offset, config.u32At(offset));
    for (std::size_t offset = common::EngineConfig::kPatServersOffset; offset < kPatEndOffset; offset += 4)
        bigEndian32(out, offset, config.u32At(offset));
    out.setU32At(kPatEndOffset, 0);
    for (std::size_t offset = kValuesOffset; offset < kValuesEndOffset; offset += 4)
        bigEndian32(out, offset, config.u32At(offset));
    out.setU32At(kValuesEndOffset, 0);
    return out;
}

}  // namespace corvan::service
