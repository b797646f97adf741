#include "policy/code_page_setting.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/paths.h"
#include "policy/policy_text.h"
#include "policy/simple_ini.h"

namespace corvan::policy {
namespace {

constexpr const char* kEnvironment = "CORVAN_ANSI_CODEPAGE";
constexpr const char* kSection = "general";
constexpr const char* kKey = "ansi_codepage";

}  // namespace

std::string ansiCodePageFrom(const std::filesystem::path& configFile) {
    std::ifstream in(configFile, std::ios::binary);
    if (!in) return kDefaultAnsiCodePage;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CSimpleIniA ini;
    ini.SetUnicode(true);
    ini.SetMultiKey(false);
    ini.SetMultiLine(false);
    if (ini.LoadData(text.data(), text.size()) < 0) return kDefaultAnsiCodePage;
    const char* value = ini.GetValue(kSection, kKey, nullptr);
    if (value == nullptr || *value == '\0') return kDefaultAnsiCodePage;
    return value;
}

std::string configuredAnsiCodePage() {
    if (const char* env = std::getenv(kEnvironment); env != nullptr && *env != '\0') return env;
    return ansiCodePageFrom(platform::Paths::configFile());
}

}  // namespace corvan::policy
