// Settings of the policy subsystem, read from the configuration file
// corvan.conf (section [policy]).
//
// The configuration file is the one named by the environment variable
// CORVAN_CONF, else /etc/corvan/corvan.conf, read through the one reader
// (common/settings.h). The code has no built-in
// values: a missing file or key leaves the setting empty. Keys:
//   envelope_password  the password every policy envelope is sealed under;
//                      client and service must hold the same value. The
//                      value may be put in double quotes to keep blanks at
//                      its ends.
//
// The password is never logged; the holder wipes it when it goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvan::policy {

class PolicySettings {
public:
    // All settings empty.
    PolicySettings();
    ~PolicySettings();
    PolicySettings(const PolicySettings& other);
    PolicySettings& operator=(const PolicySettings& other);

    // The settings from a configuration file; a file that cannot be read, or
    // a key it lacks, leaves the setting empty.
    static PolicySettings loadFrom(const std::filesystem::path& file);
    // The file named by CORVAN_CONF, else /etc/corvan/corvan.conf.
    static std::filesystem::path configPath();

    const std::string& envelopePassword() const { return envelopePassword_; }
    void setEnvelopePassword(std::string_view password);

private:
    std::string envelopePassword_;
};

// The process-wide settings, loaded from configPath() on first use. Throws
// common::SettingsError (a std::runtime_error) naming the file, section and
// key when the file cannot be read, is malformed or gives no password.
const PolicySettings& policySettings();

}  // namespace corvan::policy
