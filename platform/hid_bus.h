// Access to HID devices: enumeration, open devices with exact-length report
// writes and timed report reads, and arrival/removal notifications. Two
// backends: hidraw (through hidapi, with udev for notifications) for real
// devices, and the simulated bus, whose devices live in the token simulator
// service and are reached over a Unix-domain socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace corvan::platform {

enum class HidStatus {
    Ok,
    NotFound,     // no such device
    Timeout,      // the time limit ran out
    Gone,         // the device was removed while open
    BadLength,    // a report of the wrong length
    Interrupted,  // a monitor wait was interrupted
    Failed,       // any other failure of the bus
};

struct HidDeviceInfo {
    std::string path;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t releaseNumber = 0;
    std::string stableId;  // stays the same for a device in the same port (bus and port)
};

class HidDevice {
public:
    virtual ~HidDevice() = default;
    // Report lengths in bytes, including the report id byte.
    virtual size_t inputReportLength() const = 0;
    virtual size_t outputReportLength() const = 0;
    // Writes one output report; it must be exactly outputReportLength() bytes,
    // starting with the report id byte.
    virtual HidStatus write(std::span<const uint8_t> report, int timeoutMs) = 0;
    // Reads one input report (report id byte first) into `buffer`; `got` is
    // the number of bytes stored. timeoutMs < 0 waits without limit.
    virtual HidStatus read(std::span<uint8_t> buffer, size_t& got, int timeoutMs) = 0;
    // Drops the input reports queued for this handle.
    virtual HidStatus purge() = 0;
};

struct HidEvent {
    bool arrival = false;
    HidDeviceInfo device;
};

class HidMonitor {
public:
    virtual ~HidMonitor() = default;
    // Waits for the next arrival or removal; Timeout, Interrupted or Failed otherwise.
    virtual HidStatus next(HidEvent& event, int timeoutMs) = 0;
    // Makes a current or the next call of next() return Interrupted; any thread may call it.
    virtual void interrupt() = 0;
};

class HidBus {
public:
    virtual ~HidBus() = default;
    virtual HidStatus enumerate(std::vector<HidDeviceInfo>& devices) = 0;
    virtual HidStatus open(const std::string& path, std::unique_ptr<HidDevice>& device) = 0;
    virtual HidStatus monitor(std::unique_ptr<HidMonitor>& monitor) = 0;
};

std::shared_ptr<HidBus> makeHidrawBus();
std::shared_ptr<HidBus> makeSimHidBus(const std::string& socketPath);

// The process-wide bus: the simulated bus when CORVAN_HID_SIM_SOCKET names a
// simulator socket, else hidraw, until one is installed.
std::shared_ptr<HidBus> processHidBus();
void installProcessHidBus(std::shared_ptr<HidBus> bus);

}  // namespace corvan::platform
