// A client for the simulator's own controls: attach and detach devices,
// flip model switches, read model counters. Tests and the demo use it to
// drive a simulator running in another process or on another thread.
#pragma once

#include <optional>
#include <string>

#include "sim/token_simulator.h"

namespace corvan::sim {

class SimControl {
public:
    explicit SimControl(std::string socketPath) : socket_(std::move(socketPath)) {}

    std::optional<std::string> attach(const DeviceSpec& spec);
    bool detach(const std::string& path);
    bool control(const std::string& path, uint8_t option, uint32_t value);
    std::optional<DeviceStats> stats(const std::string& path);

private:
    std::string socket_;
};

}  // namespace corvan::sim
