#include "policy/policy_settings.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/paths.h"
#include "policy/simple_ini.h"

namespace corvan::policy {
namespace {

constexpr const char* kSection = "policy";
constexpr const char* kEnvelopePasswordKey = "envelope_password";

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

PolicySettings::PolicySettings() = default;

PolicySettings::~PolicySettings() {
    wipe(envelopePassword_);
}

PolicySettings::PolicySettings(const PolicySettings& other) : envelopePassword_(other.envelopePassword_) {}

PolicySettings& PolicySettings::operator=(const PolicySettings& other) {
    if (this != &other) setEnvelopePassword(other.envelopePassword_);
    return *this;
}

void PolicySettings::setEnvelopePassword(std::string_view password) {
    wipe(envelopePassword_);
    envelopePassword_.assign(password);
}

std::filesystem::path PolicySettings::configPath() { return platform::Paths::configFile(); }

PolicySettings PolicySettings::loadFrom(const std::filesystem::path& file) {
    PolicySettings settings;
    std::ifstream in(file, std::ios::binary);
    if (!in) return settings;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    CSimpleIniA ini;
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    ini.SetQuotes(true);
    const SI_Error rc = ini.LoadData(text.data(), text.size());
    wipe(text);
    if (rc < 0) return settings;
    if (const char* value = ini.GetValue(kSection, kEnvelopePasswordKey, nullptr); value != nullptr) {
        settings.setEnvelopePassword(value);
    }
    ini.Reset();
    return settings;
}

const PolicySettings& policySettings() {
    // The code holds no password: it comes from the configuration file,
    // which ships (etc/corvan.conf) with the value every installation starts
    // with. Without one the stores cannot seal or open anything, and say so.
    static const PolicySettings settings = [] {
        const auto path = PolicySettings::configPath();
        PolicySettings loaded = PolicySettings::loadFrom(path);
        if (loaded.envelopePassword().empty())
            throw std::runtime_error("no policy envelope password ([policy] envelope_password) in " + path.string());
        return loaded;
    }();
    return settings;
}

}  // namespace corvan::policy
