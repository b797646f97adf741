// Access to token devices that a kernel-mode driver of the token family
// exposes: open a device object by name, send it control calls with an
// input and an output buffer, close it. Results are Windows system error
// numbers (0 for success), as the token libraries report them.
//
// Linux has no driver for these tokens: the production driver finds no
// device. The simulated driver reaches driver devices of the token
// simulator service over its Unix-domain socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace corvan::platform {

// The Windows error numbers a driver call may report.
enum DriverError : uint32_t {
    kDrvOk = 0,
    kDrvInvalidFunction = 1,  // an unknown control code or command
    kDrvFileNotFound = 2,     // no device object of that name
    kDrvAccessDenied = 5,     // a command the token refuses
    kDrvInvalidHandle = 6,    // a handle the driver does not know (also: device gone)
    kDrvGenFailure = 31,      // the driver cannot be reached
    kDrvWrongPassword = 86,   // a PIN the token refuses
    kDrvInvalidParameter = 87,
    kDrvInsufficientBuffer = 122,
};

using DriverHandle = uint64_t;
constexpr DriverHandle kNoDriverHandle = 0;

class TokenDriver {
public:
    virtual ~TokenDriver() = default;
    // Opens the device object `name`; on success `handle` names it.
    virtual uint32_t open(const std::string& name, DriverHandle& handle) = 0;
    // One control call: `in` goes to the device, up to out.size() bytes come
    // back into `out` and `returned` says how many.
    virtual uint32_t control(DriverHandle handle, uint32_t code, std::span<const uint8_t> in,
                             std::span<uint8_t> out, size_t& returned) = 0;
    virtual void close(DriverHandle handle) = 0;
};

// The driver of this platform: there is none, so every open fails with 2.
std::shared_ptr<TokenDriver> makeSystemTokenDriver();
// The driver devices of the token simulator listening on `socketPath`.
std::shared_ptr<TokenDriver> makeSimTokenDriver(const std::string& socketPath);

// The process-wide driver: the simulated one when CORVAN_HID_SIM_SOCKET
// names a simulator socket, else the system's, until one is installed.
std::shared_ptr<TokenDriver> processTokenDriver();
void installProcessTokenDriver(std::shared_ptr<TokenDriver> driver);

}  // namespace corvan::platform
