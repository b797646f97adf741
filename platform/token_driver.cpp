#include "platform/token_driver.h"

#include <cstdlib>
#include <mutex>

namespace corvan::platform {

namespace {

class SystemTokenDriver final : public TokenDriver {
public:
    uint32_t open(const std::string&, DriverHandle& handle) override {
        handle = kNoDriverHandle;
        return kDrvFileNotFound;
    }
    uint32_t control(DriverHandle, uint32_t, std::span<const uint8_t>, std::span<uint8_t>,
                     size_t& returned) override {
        returned = 0;
        return kDrvInvalidHandle;
    }
    void close(DriverHandle) override {}
};

std::mutex g_driverMutex;
std::shared_ptr<TokenDriver> g_driver;

}  // namespace

std::shared_ptr<TokenDriver> makeSystemTokenDriver() {
    return std::make_shared<SystemTokenDriver>();
}

std::shared_ptr<TokenDriver> processTokenDriver() {
    std::lock_guard<std::mutex> g(g_driverMutex);
    if (!g_driver) {
        const char* sock = std::getenv("CORVAN_HID_SIM_SOCKET");
        g_driver = (sock != nullptr && *sock != '\0') ? makeSimTokenDriver(sock) : makeSystemTokenDriver();
    }
    return g_driver;
}

void installProcessTokenDriver(std::shared_ptr<TokenDriver> driver) {
    std::lock_guard<std::mutex> g(g_driverMutex);
    g_driver = std::move(driver);
}

}  // namespace corvan::platform
