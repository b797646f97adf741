#include "platform/hid_bus.h"

#include <cstdlib>
#include <mutex>

namespace corvan::platform {

namespace {
std::mutex g_busMutex;
std::shared_ptr<HidBus> g_bus;
}  // namespace

std::shared_ptr<HidBus> processHidBus() {
    std::lock_guard<std::mutex> g(g_busMutex);
    if (!g_bus) {
        const char* sock = std::getenv("CORVAN_HID_SIM_SOCKET");
        g_bus = (sock != nullptr && *sock != '\0') ? makeSimHidBus(sock) : makeHidrawBus();
    }
    return g_bus;
}

void installProcessHidBus(std::shared_ptr<HidBus> bus) {
    std::lock_guard<std::mutex> g(g_busMutex);
    g_bus = std::move(bus);
}

}  // namespace corvan::platform
