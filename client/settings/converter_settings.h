// The module converter's setting in corvan.conf: [client]
// module_access_code, 64 hex digits, the key of the keyed memory
// operations on the version mark. Never logged.
#pragma once

#include <string>

#include "common/settings.h"
#include "platform/secure_buffer.h"

namespace corvan::client::settings {

inline constexpr std::size_t kModuleAccessCodeSize = 32;

struct ModuleAccessCode {
    platform::SecureBytes code;  // 32 bytes, or empty when none is usable
    std::string error;           // why a configured value is not usable; empty otherwise
};

// Absent or empty: no code and no error.
ModuleAccessCode readModuleAccessCode(const common::Settings& settings);

}  // namespace corvan::client::settings
