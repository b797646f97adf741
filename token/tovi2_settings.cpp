#include "token/tovi2_settings.h"

#include <openssl/crypto.h>

#include <cctype>
#include <fstream>
#include <mutex>

#include "platform/paths.h"

namespace corvan::token {

namespace {

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool parseHex16(const std::string& text, std::array<uint8_t, 16>& out) {
    if (text.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        unsigned v = 0;
        for (size_t k = 0; k < 2; ++k) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[2 * i + k])));
            if (c >= '0' && c <= '9') v = v * 16 + static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<unsigned>(c - 'a' + 10);
            else return false;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool parseAccessKey(const std::string& text, std::array<uint8_t, 16>& out) {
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
    std::ifstream in(file);
    if (!in) return std::nullopt;
    Tovi2Settings s;
    bool inSection = false, haveAccess = false, haveHandshake = false, haveDriver = false, bad = false;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == ';' || t[0] == '#') continue;
        if (t.front() == '[') {
            std::string name = t.back() == ']' ? trim(t.substr(1, t.size() - 2)) : std::string();
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            inSection = name == "tovi2";
            continue;
        }
        if (!inSection) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(t.substr(0, eq));
        std::string value = trim(t.substr(eq + 1));
        if (size_t c = value.find(';'); c != std::string::npos) value = trim(value.substr(0, c));
        if (key == "AccessKey") bad |= !(haveAccess = parseAccessKey(value, s.accessKey));
        else if (key == "HandshakeConstant") bad |= !(haveHandshake = parseHex16(value, s.handshakeConstant));
        else if (key == "DriverKey") bad |= !(haveDriver = parseHex16(value, s.driverKey));
        OPENSSL_cleanse(value.data(), value.size());
        OPENSSL_cleanse(line.data(), line.size());
    }
    if (bad || !haveAccess || !haveHandshake || !haveDriver) return std::nullopt;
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
