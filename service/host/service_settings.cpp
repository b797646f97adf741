#include "service/host/service_settings.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "common/settings.h"
#include "platform/paths.h"
#include "platform/sqlite_registry.h"
#include "platform/systemd_unit.h"
#include "service/spad/builtin_policies.h"
#include "service/spad/startup_config.h"

namespace corvan::service {

namespace {

bool positiveNumber(const std::string& text, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out > 0;
}

}  // namespace

std::optional<ServiceSettings> ServiceSettings::load(std::string& error) {
    return loadFrom(platform::Paths::configFile(), error);
}

std::optional<ServiceSettings> ServiceSettings::loadFrom(const std::filesystem::path& file, std::string& error) {
    common::Settings conf;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        try {
            conf = common::Settings::load(file);
        } catch (const common::SettingsError& e) {
            error = e.what();
            return std::nullopt;
        }
    }
    auto text = [&](const char* section, const char* key) {
        auto v = conf.get(section, key);
        return v ? std::string(v->view()) : std::string();
    };
    ServiceSettings s;
    s.engineConfigText = EngineConfigDefaultText(conf);
    s.builtinPassphrase = BuiltinPassphrase(conf);
    const auto role = ReadBuiltinRole(conf, error);
    if (!role) return std::nullopt;
    s.builtinRole = *role;
    s.unitDir = platform::unitDirectory(text("service", "unit_dir"));
    s.lockGroup = text("service", "lock_group");
    s.source = file.string();
    s.machineRegistry = platform::SqliteRegistry::defaultMachinePath(text("registry", "machine_database"));
    s.userRegistry = platform::SqliteRegistry::defaultUserPath(text("registry", "user_database"));
    std::string kind = text("engine", "packet_filter");
    if (!kind.empty()) {
        if (kind != "memory" && kind != "linux") {
            error = conf.source() + ": [engine] packet_filter is neither memory nor linux: " + kind;
            return std::nullopt;
        }
        s.packetFilter.kind = kind;
    }
    std::string names = text("engine", "interfaces");
    for (char& c : names)
        if (c == ',') c = ' ';
    std::istringstream words(names);
    for (std::string w; words >> w;) s.packetFilter.interfaces.push_back(w);
    const std::string priority = text("engine", "packet_priority");
    if (!priority.empty()) {
        if (priority != "load" && priority != "normal") {
            error = conf.source() + ": [engine] packet_priority is neither load nor normal: " + priority;
            return std::nullopt;
        }
        s.raiseUnderLoad = priority == "load";
    }
    if (const std::string most = text("engine", "max_policies"); !most.empty()) {
        long long n = 0;
        // A limit beyond a million would let an account hold the stop up again.
        if (!positiveNumber(most, n) || n > 1000000) {
            error = conf.source() + ": [engine] max_policies is not a number from 1 to 1000000: " + most;
            return std::nullopt;
        }
        s.maxPolicies = static_cast<size_t>(n);
    }
    long long ms = 0;
    std::string limit = text("service", "stop_limit_ms");
    if (const char* v = std::getenv("CORVAN_STOP_LIMIT_MS"); v && *v) limit = v;
    if (!limit.empty()) {
        if (!positiveNumber(limit, ms)) {
            error = conf.source() + ": [service] stop_limit_ms is not a positive number: " + limit;
            return std::nullopt;
        }
        s.stopLimit = std::chrono::milliseconds(ms);
    }
    return s;
}

bool IsShippedEnvelopePassword(std::string_view password) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(password.data(), password.size(), digest, &length, EVP_sha256(), nullptr) != 1) return false;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex == CORVAN_SHIPPED_ENVELOPE_SHA256;
}

std::string ChooseDefaultInterface(platform::PacketFilterSettings& settings, const DefaultInterfaceLookup& lookup) {
    if (settings.kind != "linux" || !settings.interfaces.empty()) return {};
    std::string error;
    std::string name = lookup(error);
    if (name.empty())
        return "[engine] interfaces is empty and no interface of the default route was found: " + error;
    settings.interfaces.push_back(name);
    return "[engine] interfaces is empty: managing " + name + ", the interface of the default route";
}

}  // namespace corvan::service
