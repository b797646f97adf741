// corvan-registry: reads and writes the registry databases from scripts and
// tests.
//
//   corvan-registry get    ROOT KEY NAME
//   corvan-registry set    ROOT KEY NAME dword|string|binary VALUE
//   corvan-registry delete ROOT KEY [NAME]
//   corvan-registry list   ROOT KEY
//
// ROOT is HKLM (machine) or HKCU (user). A dword is given in decimal or 0x
// hex; a binary value as hex digits. `get` prints the value alone (dword in
// decimal, binary in hex); `list` prints one "name<TAB>type<TAB>value" line
// per value in the key's order. Exit status: 0 done, 1 no such key or value,
// 2 usage error or a database that cannot be opened. The databases are
// those of the configuration file's [registry] section, or of
// CORVAN_MACHINE_REGISTRY and CORVAN_USER_REGISTRY.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/paths.h"
#include "platform/sqlite_registry.h"

using namespace corvan::platform;

namespace {

// The usage on `to`; `status` is the exit status that goes with it.
int usage(std::FILE* to = stderr, int status = 2) {
    std::fprintf(to,
                 "usage: corvan-registry get ROOT KEY NAME\n"
                 "       corvan-registry set ROOT KEY NAME dword|string|binary VALUE\n"
                 "       corvan-registry delete ROOT KEY [NAME]\n"
                 "       corvan-registry list ROOT KEY\n"
                 "ROOT is HKLM or HKCU.\n");
    return status;
}

bool parseRoot(const std::string& s, RegistryRoot& root) {
    if (strcasecmp(s.c_str(), "HKLM") == 0 || strcasecmp(s.c_str(), "HKEY_LOCAL_MACHINE") == 0) {
        root = RegistryRoot::LocalMachine;
        return true;
    }
    if (strcasecmp(s.c_str(), "HKCU") == 0 || strcasecmp(s.c_str(), "HKEY_CURRENT_USER") == 0) {
        root = RegistryRoot::CurrentUser;
        return true;
    }
    return false;
}

bool parseDword(const std::string& s, uint32_t& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+' || s[0] == ' ') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parseHex(const std::string& s, std::vector<uint8_t>& out) {
    if (s.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = nibble(s[i]), lo = nibble(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

const char* typeName(RegistryType t) {
    switch (t) {
        case RegistryType::Dword: return "dword";
        case RegistryType::String: return "string";
        case RegistryType::Binary: return "binary";
    }
    return "binary";
}

std::string render(const RegistryValue& v) {
    if (v.type == RegistryType::Dword && v.data.size() == 4)
        return std::to_string(uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 |
                              uint32_t(v.data[3]) << 24);
    if (v.type == RegistryType::String) return std::string(v.data.begin(), v.data.end());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : v.data) {
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) return usage(stdout, 0);
    if (args.size() < 3) return usage();
    const std::string& cmd = args[0];
    RegistryRoot root;
    if (!parseRoot(args[1], root)) return usage();
    const std::string& key = args[2];

    RegistryValue value;
    if (cmd == "get" || cmd == "list") {
        if (args.size() != (cmd == "get" ? 4u : 3u)) return usage();
    } else if (cmd == "set") {
        if (args.size() != 6) return usage();
        value.name = args[3];
        const std::string& type = args[4];
        const std::string& text = args[5];
        if (type == "dword") {
            uint32_t v;
            if (!parseDword(text, v)) {
                std::fprintf(stderr, "corvan-registry: not a dword: %s\n", text.c_str());
                return 2;
            }
            value.type = RegistryType::Dword;
            value.data = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        } else if (type == "string") {
            value.type = RegistryType::String;
            value.data.assign(text.begin(), text.end());
        } else if (type == "binary") {
            value.type = RegistryType::Binary;
            if (!parseHex(text, value.data)) {
                std::fprintf(stderr, "corvan-registry: not hex digits: %s\n", text.c_str());
                return 2;
            }
        } else {
            return usage();
        }
    } else if (cmd == "delete") {
        if (args.size() != 3 && args.size() != 4) return usage();
    } else {
        return usage();
    }

    // The databases the configuration file names ([registry]), unless the
    // environment names others.
    std::string machineDb, userDb;
    std::error_code ec;
    if (std::filesystem::exists(Paths::configFile(), ec)) {
        try {
            auto conf = corvan::common::Settings::load(Paths::configFile());
            if (auto v = conf.get("registry", "machine_database")) machineDb = std::string(v->view());
            if (auto v = conf.get("registry", "user_database")) userDb = std::string(v->view());
        } catch (const corvan::common::SettingsError& e) {
            std::fprintf(stderr, "corvan-registry: %s\n", e.what());
            return 2;
        }
    }
    std::string error;
    auto reg = SqliteRegistry::openDefault(error, machineDb, userDb);
    if (!reg) {
        std::fprintf(stderr, "corvan-registry: %s\n", error.c_str());
        return 2;
    }

    if (cmd == "get") {
        auto v = reg->value(root, key, args[3]);
        if (!v) return 1;
        std::printf("%s\n", render(*v).c_str());
        return 0;
    }
    if (cmd == "list") {
        auto all = reg->values(root, key);
        if (!all) return 1;
        for (const auto& v : *all) std::printf("%s\t%s\t%s\n", v.name.c_str(), typeName(v.type), render(v).c_str());
        return 0;
    }
    if (cmd == "set") {
        if (reg->setValue(root, key, value)) return 0;
        std::fprintf(stderr, "corvan-registry: %s\n", reg->lastError().c_str());
        return 2;
    }
    // delete
    bool done = args.size() == 4 ? reg->deleteValue(root, key, args[3]) : reg->deleteKey(root, key);
    if (done) return 0;
    std::string why = reg->lastError();
    if (!why.empty()) {
        std::fprintf(stderr, "corvan-registry: %s\n", why.c_str());
        return 2;
    }
    return 1;
}
