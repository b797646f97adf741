#include "client/settings/converter_settings.h"

namespace corvan::client::settings {

ModuleAccessCode readModuleAccessCode(const common::Settings& settings) {
    ModuleAccessCode result;
    const auto text = settings.get("client", "module_access_code");
    if (!text || text->view().empty()) return result;
    result.code.resize(kModuleAccessCodeSize);
    if (!common::parseHexValue(text->view(), result.code)) {
        result.code.clear();
        result.error = "Configuration: [client] module_access_code must be 64 hex digits.";
    }
    return result;
}

}  // namespace corvan::client::settings
