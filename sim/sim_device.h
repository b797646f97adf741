// A simulated HID device: it takes output reports and produces input
// reports, which the simulator delivers to every open handle of the device.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvan::sim {

class SimDevice {
public:
    virtual ~SimDevice() = default;
    // Handles one output report of the device's output length; appends the
    // input reports it answers with.
    virtual void onOutputReport(std::span<const uint8_t> report, std::vector<std::vector<uint8_t>>& inputs) = 0;
    // How long the inputs of the report just handled take to come (a token
    // that is slow to answer); the simulator delivers them that much later.
    virtual int takeAnswerDelayMs() { return 0; }
    // Test switches of the model; false for an unknown option.
    virtual bool control(uint8_t option, uint32_t value) = 0;
    // Counters of the model, and the last command it received.
    virtual std::vector<uint32_t> counters() const = 0;
    virtual std::vector<uint8_t> lastCommand() const = 0;

    // Devices of the simulated token driver take control calls instead of
    // reports; they are not on the HID bus.
    virtual bool isDriverDevice() const { return false; }
    // One control call: fills `out` with at most `outRoom` bytes and returns
    // a Windows error number.
    virtual uint32_t ioControl(uint32_t /*code*/, std::span<const uint8_t> /*in*/, std::vector<uint8_t>& /*out*/,
                               size_t /*outRoom*/) {
        return 1;
    }
};

}  // namespace corvan::sim
