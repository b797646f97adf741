#include "policy/policy_settings.h"

#include <string>

#include "common/settings.h"
#include "platform/paths.h"
#include "platform/secure_buffer.h"

namespace corvan::policy {
namespace {

constexpr const char* kSection = "policy";
constexpr const char* kEnvelopePasswordKey = "envelope_password";

}  // namespace

PolicySettings::PolicySettings() = default;

PolicySettings::~PolicySettings() {
    platform::wipeAndClear(envelopePassword_);
}

PolicySettings::PolicySettings(const PolicySettings& other) : envelopePassword_(other.envelopePassword_) {}

PolicySettings& PolicySettings::operator=(const PolicySettings& other) {
    if (this != &other) setEnvelopePassword(other.envelopePassword_);
    return *this;
}

void PolicySettings::setEnvelopePassword(std::string_view password) {
    platform::wipeAndClear(envelopePassword_);
    envelopePassword_.assign(password);
}

std::filesystem::path PolicySettings::configPath() { return platform::Paths::configFile(); }

PolicySettings PolicySettings::loadFrom(const std::filesystem::path& file) {
    PolicySettings settings;
    try {
        if (const auto value = common::Settings::load(file).get(kSection, kEnvelopePasswordKey))
            settings.setEnvelopePassword(value->view());
    } catch (const common::SettingsError&) {
        // Unreadable or malformed: the setting stays empty.
    }
    return settings;
}

const PolicySettings& policySettings() {
    // The code holds no password: it comes from the configuration file,
    // which ships (etc/corvan.conf) with the value every installation starts
    // with. Without one the stores cannot seal or open anything, and say so.
    static const PolicySettings settings = [] {
        const auto path = PolicySettings::configPath();
        PolicySettings loaded;
        try {
            loaded.setEnvelopePassword(common::Settings::load(path).require(kSection, kEnvelopePasswordKey).view());
        } catch (const common::SettingsError& e) {
            throw common::SettingsError(std::string(e.what()) + " (the policy envelope password, [" + kSection +
                                        "] " + kEnvelopePasswordKey + ", is needed)");
        }
        return loaded;
    }();
    return settings;
}

}  // namespace corvan::policy
