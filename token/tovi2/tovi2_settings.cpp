#include "token/tovi2/tovi2_settings.h"

#include <openssl/crypto.h>

#include <mutex>
#include <string_view>

#include "common/settings.h"
#include "platform/paths.h"

namespace corvan::token {

namespace {

bool parseAccessKey(std::string_view text, std::array<uint8_t, 16>& out) {
    if (text.size() != 16) return false;
    for (size_t i = 0; i < 16; ++i) {
        if (text[i] < 'a' || text[i] > 'z') return false;
        out[i] = static_cast<uint8_t>(text[i]);
    }
    return true;
}

std::mutex gMutex;
std::optional<Tovi2Settings> gInstalled;
std::optional<Tovi2Settings> gFromFile;
bool gFileRead = false;

}  // namespace

Tovi2Settings::~Tovi2Settings() {
    OPENSSL_cleanse(accessKey.data(), accessKey.size());
    OPENSSL_cleanse(handshakeConstant.data(), handshakeConstant.size());
    OPENSSL_cleanse(driverKey.data(), driverKey.size());
}

std::filesystem::path Tovi2ConfigPath() { return platform::Paths::configFile(); }

std::optional<Tovi2Settings> Tovi2ReadSettings(const std::filesystem::path& file) {
    common::Settings conf;
    try {
        conf = common::Settings::load(file);
    } catch (const common::SettingsError&) {
        return std::nullopt;
    }
    const auto accessKey = conf.get("tovi2", "AccessKey");
    const auto handshake = conf.get("tovi2", "HandshakeConstant");
    const auto driverKey = conf.get("tovi2", "DriverKey");
    Tovi2Settings s;
    if (!accessKey || !parseAccessKey(accessKey->view(), s.accessKey)) return std::nullopt;
    if (!handshake || !common::parseHexValue(handshake->view(), s.handshakeConstant)) return std::nullopt;
    if (!driverKey || !common::parseHexValue(driverKey->view(), s.driverKey)) return std::nullopt;
    return s;
}

std::optional<Tovi2Settings> Tovi2CurrentSettings() {
    std::lock_guard<std::mutex> g(gMutex);
    if (gInstalled) return gInstalled;
    if (!gFileRead) {
        gFromFile = Tovi2ReadSettings(Tovi2ConfigPath());
        gFileRead = gFromFile.has_value();
    }
    return gFromFile;
}

void Tovi2InstallSettings(const Tovi2Settings* settings) {
    std::lock_guard<std::mutex> g(gMutex);
    if (settings) gInstalled = *settings;
    else gInstalled.reset();
}

}  // namespace corvan::token
