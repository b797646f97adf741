#include "client/core/settings/saved_pin_key.h"

namespace corvan::client::settings {

std::optional<SavedPinKey> readSavedPinKey(const common::Settings& settings, std::string* error) {
    auto text = settings.get("client", "saved_pin_key");
    if (!text || text->view().empty()) return std::nullopt;
    SavedPinKey key{};
    if (!common::parseHexValue(text->view(), key)) {
        if (error) *error = "Configuration: [client] saved_pin_key must be 64 hex digits.";
        return std::nullopt;
    }
    return key;
}

std::optional<SavedPinKey> loadSavedPinKey(std::string* error) {
    try {
        return readSavedPinKey(common::Settings::loadDefault(), error);
    } catch (const common::SettingsError& e) {
        if (error) *error = std::string("Configuration: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace corvan::client::settings
