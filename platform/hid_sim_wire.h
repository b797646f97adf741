// The message protocol between the simulated HID bus and the token simulator
// service: one request or reply per SOCK_SEQPACKET message, integers
// little-endian, texts and byte strings with a 16-bit length in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/hid_bus.h"

namespace corvan::platform::simwire {

constexpr size_t kMaxMessage = 65536;

enum Op : uint8_t {
    kEnumerate = 1,  // -> status, u16 count, devices
    kOpen = 2,       // str path -> status, u32 handle, u32 input length, u32 output length
    kWrite = 4,      // u32 handle, bytes report -> status
    kRead = 5,       // u32 handle, i32 timeout ms -> status, bytes report
    kPurge = 6,      // u32 handle -> status
    kMonitor = 7,    // -> status; then kEvent messages from the service
    kEvent = 8,      // u8 arrival, device
    // Control of the simulator itself (tests, the demo).
    kAttach = 20,   // str model, device (path ignored), u32 input length, u32 output length, bytes serial -> status, str path
    kDetach = 21,   // str path -> status
    kControl = 22,  // str path, u8 option, u32 value -> status
    kStats = 23,    // str path -> status, u16 count, u32 counters..., bytes last command
    // Devices of the simulated token driver (attached with kAttach, whose path names them).
    kDriverOpen = 30,     // str name -> status, u32 handle
    kDriverControl = 31,  // u32 handle, u32 code, bytes in, u32 out room -> status, u32 error, bytes out
    kDriverClose = 32,    // u32 handle -> status
};

enum Status : uint8_t { kOk = 0, kNotFound = 1, kTimeout = 2, kGone = 3, kBadLength = 4, kBadRequest = 5, kFailed = 6 };

HidStatus toHidStatus(uint8_t status);

class Writer {
public:
    Writer& u8(uint8_t v);
    Writer& u16(uint16_t v);
    Writer& u32(uint32_t v);
    Writer& bytes(std::span<const uint8_t> b);
    Writer& str(const std::string& s);
    Writer& device(const HidDeviceInfo& d);
    const std::vector<uint8_t>& data() const { return buf_; }

private:
    std::vector<uint8_t> buf_;
};

// Reads fields in order; any read past the end clears ok() and yields zeros.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) : data_(data) {}
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    std::vector<uint8_t> bytes();
    std::string str();
    HidDeviceInfo device();
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == data_.size(); }

private:
    bool take(size_t n);
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

int connectTo(const std::string& socketPath);
bool sendMessage(int fd, const std::vector<uint8_t>& message);
// Receives one message; timeoutMs < 0 waits without limit. Returns Ok,
// Timeout, or Failed (peer gone, oversized message).
HidStatus receiveMessage(int fd, std::vector<uint8_t>& message, int timeoutMs);

}  // namespace corvan::platform::simwire
