#include "client/settings/network_records.h"

#include <cstring>

namespace corvan::client::settings {

bool serverInZone(const ServerEntry& server, int zoneNumber) {
    const int zone = server.zone();
    return (zone == zoneNumber || zone == '0' + zoneNumber) && isAddressInUse(server.address());
}

std::optional<std::uint32_t> parseDottedAddress(std::string_view text) {
    std::uint8_t octets[4];
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return platform::loadLe32(octets);
}

std::string hostOrderAddressText(std::uint32_t hostOrder) {
    return std::to_string(hostOrder >> 24) + '.' + std::to_string((hostOrder >> 16) & 0xFF) + '.' +
           std::to_string((hostOrder >> 8) & 0xFF) + '.' + std::to_string(hostOrder & 0xFF);
}

std::string ServerEntryV3::addressText() const {
    const char* text = reinterpret_cast<const char*>(bytes.data() + kAddressOffset);
    return std::string(text, strnlen(text, kAddressSize));
}

void ServerEntryV3::setAddressText(std::string_view text) {
    const std::size_t n = std::min(text.size(), kAddressSize - 1);
    std::memset(bytes.data() + kAddressOffset, 0, kAddressSize);
    std::memcpy(bytes.data() + kAddressOffset, text.data(), n);
}

EngineConfigV3::EngineConfigV3() {
    bytes_[5] = 1;
    platform::storeLe16(bytes_.data() + kPortOffset, common::EngineConfig::kDefaultPort);
    platform::storeLe32(bytes_.data() + kPoolNetworkOffset, common::EngineConfig::kDefaultPoolNetwork);
    platform::storeLe32(bytes_.data() + kPoolMaskOffset, common::EngineConfig::kDefaultPoolMask);
    const std::string_view text = common::EngineConfig::kDefaultText;
    std::memcpy(bytes_.data() + kText1Offset, text.data(), text.size());
    std::memcpy(bytes_.data() + kText2Offset, text.data(), text.size());
}

common::EngineConfig engineConfigFromV3(const EngineConfigV3& v3) {
    common::EngineConfig config;
    config.setPort(v3.port());
    config.setU32At(common::EngineConfig::kPoolNetworkOffset, v3.poolNetwork());
    config.setU32At(common::EngineConfig::kPoolMaskOffset, v3.poolMask());
    return config;
}

}  // namespace corvan::client::settings
