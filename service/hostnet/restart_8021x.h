// Restart8021x: before the first engine start, when ".1xEnable" is 1 under
// the client key, the packet filter passes every frame of every adapter
// untouched for ".1xTime" seconds (20 when missing), so that an 802.1X port
// authentication in progress can finish without the engine in the way.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/packet_filter.h"
#include "platform/registry.h"

namespace corvan::service::hostnet {

inline constexpr const char* kDot1xEnableValue = ".1xEnable";
inline constexpr const char* kDot1xTimeValue = ".1xTime";
inline constexpr std::chrono::seconds kDot1xDefaultWait{20};

struct Dot1xEnvironment {
    platform::Registry* registry = nullptr;
    platform::PacketFilter* filter = nullptr;  // may be null: nothing to pass
    std::function<void(const std::string&)> log;
    // Sleeps; false when a stop cut the wait short.
    std::function<bool(std::chrono::seconds)> wait;
};

// The wait used, or zero when nothing was done.
std::chrono::seconds Restart8021x(const Dot1xEnvironment& env);

}  // namespace corvan::service::hostnet
