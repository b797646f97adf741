#include "client/core/settings/registry_settings.h"

#include <climits>
#include <optional>

namespace corvan::client::settings {

namespace {

// Splits a slash or backslash path into its non-empty parts.
std::vector<std::string> parts(const std::string& path) {
    std::vector<std::string> out;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) out.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

std::string join(const std::vector<std::string>& items, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (!out.empty()) out += '\\';
        out += items[i];
    }
    return out;
}

// A whole decimal number with an optional sign, within int.
std::optional<int> decimal(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return std::nullopt;
    return static_cast<int>(v);
}

std::string readOption(const char* group, const char* key) {
    RegistrySettings settings;
    return settings.readValue(group, key);
}

}  // namespace

RegistrySettings::RegistrySettings() = default;

void RegistrySettings::setLocation(std::string path, std::int32_t scope, std::int32_t format) {
    path_ = std::move(path);
    scope_ = scope;
    format_ = format;
}

bool RegistrySettings::place(const std::string& group, const std::string& key, Place& out) const {
    const auto rootParts = parts(path_);
    if (rootParts.empty()) return false;
    if (rootParts[0] == "HKEY_CURRENT_USER") {
        out.root = platform::RegistryRoot::CurrentUser;
    } else if (rootParts[0] == "HKEY_LOCAL_MACHINE") {
        out.root = platform::RegistryRoot::LocalMachine;
    } else {
        return false;
    }
    auto all = rootParts;
    for (auto& p : parts(fixedGroup_.empty() ? group : fixedGroup_)) all.push_back(std::move(p));
    const std::size_t base = all.size();
    for (auto& p : parts(key)) all.push_back(std::move(p));
    if (all.size() == base) return false;  // no value name
    out.key = join(all, 1, all.size() - 1);
    out.name = all.back();
    return true;
}

void RegistrySettings::write(platform::Registry& registry, const std::string& group, const std::string& key,
                             const SettingValue& value) {
    Place p;
    if (!place(group, key, p)) return;
    // The settings store reports nothing; a failed write is silent.
    if (const auto* number = std::get_if<std::int32_t>(&value)) {
        (void)registry.setDword(p.root, p.key, p.name, static_cast<std::uint32_t>(*number));
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        (void)registry.setString(p.root, p.key, p.name, *text);
    } else {
        (void)registry.setString(p.root, p.key, p.name, std::get<bool>(value) ? "true" : "false");
    }
}

bool RegistrySettings::writeValue(const std::string& group, const std::string& key, const SettingValue& value) {
    if (key.empty()) return false;
    write(platform::processRegistry(), group, key, value);
    return true;
}

bool RegistrySettings::writeValues(const std::string& group, const std::map<std::string, SettingValue>& values) {
    if (values.empty()) return false;
    auto& registry = platform::processRegistry();
    for (const auto& [key, value] : values) write(registry, group, key, value);
    return true;
}

std::string RegistrySettings::readValue(const std::string& group, const std::string& key) {
    if (key.empty()) return {};
    Place p;
    if (!place(group, key, p)) return {};
    const auto v = platform::processRegistry().value(p.root, p.key, p.name);
    if (!v) return {};
    if (v->type == platform::RegistryType::Dword && v->data.size() == 4) {
        const std::uint32_t raw = std::uint32_t(v->data[0]) | std::uint32_t(v->data[1]) << 8 |
                                  std::uint32_t(v->data[2]) << 16 | std::uint32_t(v->data[3]) << 24;
        return std::to_string(static_cast<std::int32_t>(raw));
    }
    return std::string(v->data.begin(), v->data.end());
}

std::vector<std::string> RegistrySettings::readValues(const std::string& group,
                                                      const std::vector<std::string>& keyList) {
    std::vector<std::string> out;
    out.reserve(keyList.size());
    for (const auto& key : keyList) out.push_back(readValue(group, key));
    return out;
}

int keepAliveTimeoutSeconds() {
    const auto v = decimal(readOption(keys::kClientOptions, keys::kKeepAliveTimeout));
    return v && *v >= 1 ? *v : 30;
}

bool moduleLessByText() {
    return readOption(keys::kClientOptions, keys::kModuleLess) == "1";
}

bool reconnectEnabled() {
    const auto v = readOption(keys::kClientOptions, keys::kReconnectType);
    return !(v.empty() || v == "0");
}

bool h2hLoginEnabled() {
    const auto v = readOption(keys::kClientOptions, keys::kH2HLoginStatus);
    return !(v.empty() || v == "0" || v == "false");
}

std::string styleName() {
    const auto v = readOption(keys::kClientOptions, keys::kStyle);
    return v.empty() ? "Plastique" : v;
}

bool scriptAllowed(const char* allowKey) {
    return readOption(keys::kScripts, allowKey) == "1";
}

int scriptTimeout(const char* timeoutKey) {
    return decimal(readOption(keys::kScripts, timeoutKey)).value_or(0);
}

}  // namespace corvan::client::settings
