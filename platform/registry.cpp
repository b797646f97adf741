#include "platform/registry.h"

#include <algorithm>
#include <cctype>

namespace corvan::platform {

namespace {

std::string normalise(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        char l = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (l == '\\' && (out.empty() || out.back() == '\\')) continue;
        out.push_back(l);
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

bool iequal(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::mutex g_processMutex;
std::shared_ptr<Registry> g_process;

}  // namespace

std::optional<RegistryValue> Registry::value(RegistryRoot root, const std::string& key, const std::string& name) {
    auto all = values(root, key);
    if (!all) return std::nullopt;
    for (auto& v : *all)
        if (iequal(v.name, name)) return v;
    return std::nullopt;
}

bool Registry::setDword(RegistryRoot root, const std::string& key, const std::string& name, uint32_t v) {
    RegistryValue value{name, RegistryType::Dword,
                        {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}};
    return setValue(root, key, value);
}

bool Registry::setString(RegistryRoot root, const std::string& key, const std::string& name, const std::string& v) {
    return setValue(root, key, RegistryValue{name, RegistryType::String, {v.begin(), v.end()}});
}

std::optional<uint32_t> Registry::dword(RegistryRoot root, const std::string& key, const std::string& name) {
    auto v = value(root, key, name);
    if (!v || v->type != RegistryType::Dword || v->data.size() != 4) return std::nullopt;
    return uint32_t(v->data[0]) | uint32_t(v->data[1]) << 8 | uint32_t(v->data[2]) << 16 |
           uint32_t(v->data[3]) << 24;
}

std::optional<std::string> Registry::string(RegistryRoot root, const std::string& key, const std::string& name) {
    auto v = value(root, key, name);
    if (!v || v->type != RegistryType::String) return std::nullopt;
    return std::string(v->data.begin(), v->data.end());
}

MemoryRegistry::Key* MemoryRegistry::find(RegistryRoot root, const std::string& path) {
    for (auto& k : keys_)
        if (k.root == root && k.path == path) return &k;
    return nullptr;
}

std::optional<std::vector<RegistryValue>> MemoryRegistry::values(RegistryRoot root, const std::string& key) {
    std::lock_guard lock(mutex_);
    Key* k = find(root, normalise(key));
    if (!k) return std::nullopt;
    return k->values;
}

bool MemoryRegistry::createKey(RegistryRoot root, const std::string& key) {
    std::lock_guard lock(mutex_);
    std::string path = normalise(key);
    // Create every ancestor as well, as the registry does.
    for (size_t pos = 0;;) {
        size_t next = path.find('\\', pos);
        std::string prefix = path.substr(0, next);
        if (!prefix.empty() && !find(root, prefix)) keys_.push_back(Key{root, prefix, {}});
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return true;
}

bool MemoryRegistry::setValue(RegistryRoot root, const std::string& key, const RegistryValue& value) {
    createKey(root, key);
    std::lock_guard lock(mutex_);
    Key* k = find(root, normalise(key));
    for (auto& v : k->values) {
        if (iequal(v.name, value.name)) {
            v.type = value.type;
            v.data = value.data;
            return true;
        }
    }
    k->values.push_back(value);
    return true;
}

bool MemoryRegistry::deleteValue(RegistryRoot root, const std::string& key, const std::string& name) {
    std::lock_guard lock(mutex_);
    Key* k = find(root, normalise(key));
    if (!k) return false;
    auto it = std::find_if(k->values.begin(), k->values.end(), [&](auto& v) { return iequal(v.name, name); });
    if (it == k->values.end()) return false;
    k->values.erase(it);
    return true;
}

bool MemoryRegistry::deleteKey(RegistryRoot root, const std::string& key) {
    std::lock_guard lock(mutex_);
    std::string path = normalise(key);
    auto before = keys_.size();
    std::erase_if(keys_, [&](const Key& k) {
        return k.root == root && (k.path == path || k.path.starts_with(path + "\\"));
    });
    return keys_.size() != before;
}

bool MemoryRegistry::canWrite(RegistryRoot root) {
    std::lock_guard lock(mutex_);
    return root == RegistryRoot::LocalMachine ? machineWritable_ : userWritable_;
}

void MemoryRegistry::setWritable(RegistryRoot root, bool writable) {
    std::lock_guard lock(mutex_);
    (root == RegistryRoot::LocalMachine ? machineWritable_ : userWritable_) = writable;
}

Registry& processRegistry() {
    std::lock_guard lock(g_processMutex);
    if (!g_process) g_process = std::make_shared<MemoryRegistry>();
    return *g_process;
}

void installProcessRegistry(std::shared_ptr<Registry> registry) {
    std::lock_guard lock(g_processMutex);
    g_process = std::move(registry);
}

}  // namespace corvan::platform
