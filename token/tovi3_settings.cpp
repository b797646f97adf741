#include "token/tovi3_settings.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/paths.h"

namespace corvan::token {

namespace {

std::mutex g_mutex;
bool g_loaded = false;  // loaded from the file, or installed
Tovi3Settings g_settings;

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// The code holds no values: every one comes from the configuration file,
// whose shipped copy carries the factory value the tokens are issued with.
Tovi3Settings::Tovi3Settings() = default;

Tovi3Settings::~Tovi3Settings() {
    if (!smKey.empty()) OPENSSL_cleanse(smKey.data(), smKey.size());
    if (factoryValue) OPENSSL_cleanse(factoryValue->data(), factoryValue->size());
}

Tovi3Settings Tovi3GetSettings() {
    std::lock_guard<std::mutex> g(g_mutex);
    if (!g_loaded) {
        g_loaded = true;
        std::ifstream f(platform::Paths::configFile());
        if (f) {
            std::stringstream text;
            text << f.rdbuf();
            Tovi3Settings s;
            Tovi3ParseSettings(text.str(), s);  // a malformed value keeps its default
            g_settings = s;
            std::string t = text.str();
            if (!t.empty()) OPENSSL_cleanse(t.data(), t.size());
        }
    }
    return g_settings;
}

void Tovi3SetSettings(const Tovi3Settings& settings) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_loaded = true;
    g_settings = settings;
}

bool Tovi3ParseSettings(const std::string& iniText, Tovi3Settings& settings) {
    std::istringstream in(iniText);
    std::string line;
    bool inSection = false;
    bool ok = true;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[') {
            inSection = lower(line) == "[tovi3]";
            continue;
        }
        if (!inSection) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = lower(trim(line.substr(0, eq)));
        const std::string value = trim(line.substr(eq + 1));
        // An empty value unsets the setting; a malformed one leaves it as it was.
        if (key == "sm_key") {
            if (value.empty()) {
                settings.smKey.clear();
                continue;
            }
            if (value.size() != 64) {
                ok = false;
                continue;
            }
            std::vector<uint8_t> k;
            for (size_t i = 0; i < 64; i += 2) {
                const int hi = hexDigit(value[i]), lo = hexDigit(value[i + 1]);
                if (hi < 0 || lo < 0) break;
                k.push_back(static_cast<uint8_t>(hi << 4 | lo));
            }
            if (k.size() == 32) {
                settings.smKey = std::move(k);
            } else {
                ok = false;
            }
            if (!k.empty()) OPENSSL_cleanse(k.data(), k.size());
        } else if (key == "identification_constant") {
            if (value.empty()) {
                settings.identification.reset();
                continue;
            }
            bool ascii = value.size() == 8;
            for (char c : value)
                ascii =
                    ascii && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
            if (!ascii) {
                ok = false;
                continue;
            }
            std::array<uint8_t, 8> id{};
            for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(value[i]);
            settings.identification = id;
        } else if (key == "pin_change_factory_value") {
            if (value.empty()) {
                settings.factoryValue.reset();
                continue;
            }
            bool letters = value.size() == 7;
            for (char c : value) letters = letters && c >= 'a' && c <= 'z';
            if (!letters) {
                ok = false;
                continue;
            }
            std::array<uint8_t, 8> f{};
            for (size_t i = 0; i < 7; ++i) f[i] = static_cast<uint8_t>(value[i]);
            settings.factoryValue = f;
        }
    }
    return ok;
}

bool Tovi3LoadSettings(const std::string& path) {
    std::ifstream f(path);
    if (!f) return false;
    std::stringstream text;
    text << f.rdbuf();
    Tovi3Settings s;
    if (!Tovi3ParseSettings(text.str(), s)) return false;
    Tovi3SetSettings(s);
    return true;
}

}  // namespace corvan::token
