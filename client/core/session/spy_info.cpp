#include "client/core/session/spy_info.h"

#include <algorithm>
#include <cstring>

namespace corvan::client {
namespace {

void putText(uint8_t* at, size_t width, const std::string& text) {
    std::memcpy(at, text.data(), std::min(width, text.size()));
}

}  // namespace

std::array<uint8_t, kSpyInfoSize> buildSpyInfo(const SpyInfoFields& f) {
    std::array<uint8_t, kSpyInfoSize> b{};
    putText(&b[0], 32, f.computerName);
    putText(&b[32], 32, f.userName);
    putText(&b[64], 32, f.userDomain);
    std::copy(f.moduleSerial.begin(), f.moduleSerial.end(), &b[96]);
    std::memcpy(&b[104], &f.clientAddress, 4);
    std::memcpy(&b[108], &f.serverAddress, 4);
    putText(&b[112], 17, f.macText);
    std::copy(f.osRecord.begin(), f.osRecord.end(), &b[129]);
    b[413] = f.is64Bit ? 1 : 0;
    b[414] = '0';
    b[415] = 0;
    return b;
}

}  // namespace corvan::client
