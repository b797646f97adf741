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
    // Test switches of the model; false for an unknown option.
    virtual bool control(uint8_t option, uint32_t value) = 0;
    // Counters of the model, and the last command it received.
    virtual std::vector<uint32_t> counters() const = 0;
    virtual std::vector<uint8_t> lastCommand() const = 0;
};

}  // namespace corvan::sim
