#include "token/tovi3/tovi3_settings.h"

#include <openssl/crypto.h>

#include <mutex>
#include <string_view>

#include "common/settings.h"

namespace corvan::token {

namespace {

std::mutex g_mutex;
bool g_loaded = false;  // loaded from the file, or installed
Tovi3Settings g_settings;

// Reads the [tovi3] keys the settings hold over `settings`. Keys it does
// not know are ignored; an empty value unsets its setting; a value of the
// wrong form leaves its setting as it was and makes the result false.
bool applySettings(const common::Settings& conf, Tovi3Settings& settings) {
    bool ok = true;
    if (const auto value = conf.get("tovi3", "sm_key")) {
        const std::string_view v = value->view();
        if (v.empty()) {
            settings.smKey.clear();
        } else if (v.size() != 64) {
            ok = false;
        } else {
            std::vector<uint8_t> k(32);
            if (common::parseHexValue(v, k)) {
                settings.smKey = std::move(k);
            } else {
                ok = false;
            }
            if (!k.empty()) OPENSSL_cleanse(k.data(), k.size());
        }
    }
    if (const auto value = conf.get("tovi3", "identification_constant")) {
        const std::string_view v = value->view();
        if (v.empty()) {
            settings.identification.reset();
        } else {
            bool ascii = v.size() == 8;
            for (char c : v)
                ascii = ascii && static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
            if (ascii) {
                std::array<uint8_t, 8> id{};
                for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(v[i]);
                settings.identification = id;
            } else {
                ok = false;
            }
        }
    }
    if (const auto value = conf.get("tovi3", "pin_change_factory_value")) {
        const std::string_view v = value->view();
        if (v.empty()) {
            settings.factoryValue.reset();
        } else {
            bool letters = v.size() == 7;
            for (char c : v) letters = letters && c >= 'a' && c <= 'z';
            if (letters) {
                std::array<uint8_t, 8> f{};
                for (size_t i = 0; i < 7; ++i) f[i] = static_cast<uint8_t>(v[i]);
                settings.factoryValue = f;
            } else {
                ok = false;
            }
        }
    }
    return ok;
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
        try {
            Tovi3Settings s;
            applySettings(common::Settings::loadDefault(), s);  // a malformed value keeps its default
            g_settings = s;
        } catch (const common::SettingsError&) {
            // No readable file: nothing is configured.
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
    try {
        return applySettings(common::Settings::parse(iniText), settings);
    } catch (const common::SettingsError&) {
        return false;
    }
}

bool Tovi3LoadSettings(const std::string& path) {
    Tovi3Settings s;
    try {
        if (!applySettings(common::Settings::load(path), s)) return false;
    } catch (const common::SettingsError&) {
        return false;
    }
    Tovi3SetSettings(s);
    return true;
}

}  // namespace corvan::token
