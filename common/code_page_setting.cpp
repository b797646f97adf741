#include "common/code_page_setting.h"

#include <cstdlib>
#include <system_error>

#include "common/settings.h"
#include "platform/paths.h"

namespace corvan::common {
namespace {

constexpr const char* kEnvironment = "CORVAN_ANSI_CODEPAGE";
constexpr const char* kSection = "general";
constexpr const char* kKey = "ansi_codepage";

}  // namespace

std::string ansiCodePageFrom(const std::filesystem::path& configFile) {
    std::error_code ec;
    if (!std::filesystem::exists(configFile, ec)) return kDefaultAnsiCodePage;
    // A file that is there but unreadable or malformed is reported, naming
    // the file, rather than passed over for the default.
    const auto value = Settings::load(configFile).get(kSection, kKey);
    if (!value || value->view().empty()) return kDefaultAnsiCodePage;
    return std::string(value->view());
}

std::string configuredAnsiCodePage() {
    if (const char* env = std::getenv(kEnvironment); env != nullptr && *env != '\0') return env;
    return ansiCodePageFrom(platform::Paths::configFile());
}

}  // namespace corvan::common
