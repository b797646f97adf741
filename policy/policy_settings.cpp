#include "policy/policy_settings.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/paths.h"
#include "policy/simple_ini.h"

namespace corvan::policy {
namespace {

constexpr const char* kSection = "policy";
constexpr const char* kEnvelopePasswordKey = "envelope_password";

// The envelope password every installation starts with; etc/corvan.conf
// carries the same value. Stored files of other installations are sealed
// under it, so it changes only together on client and service.
constexpr std::string_view kDefaultEnvelopePassword = "Zq!7mW_x2%&%&L905 r#Tt%&%&9UV;";

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

PolicySettings::PolicySettings() : envelopePassword_(kDefaultEnvelopePassword) {}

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
    static const PolicySettings settings = PolicySettings::loadFrom(PolicySettings::configPath());
    return settings;
}

}  // namespace corvan::policy
