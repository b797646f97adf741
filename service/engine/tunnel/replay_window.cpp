#include "service/engine/tunnel/replay_window.h"

#include <mutex>

namespace corvan::service {

namespace {

// Distance from the highest accepted number, taken modulo 2^32 as signed.
int64_t Distance(const EnginePolicy& p, uint32_t sequence) {
    return static_cast<int32_t>(sequence - p.sa.sequence);
}

bool CheckLocked(const EnginePolicy& p, uint32_t sequence) {
    const int64_t d = Distance(p, sequence);
    if (d >= 1) return true;
    if (d < -63) return false;
    return ((p.replayWindow >> static_cast<unsigned>(-d)) & 1u) == 0;
}

}  // namespace

bool ReplayCheck(EnginePolicy& policy, uint32_t sequence) {
    std::lock_guard g(policy.replayLock);
    return CheckLocked(policy, sequence);
}

bool ReplayWindowUpdate(EnginePolicy& policy, uint32_t sequence) {
    std::lock_guard g(policy.replayLock);
    if (!CheckLocked(policy, sequence)) return false;
    const int64_t d = Distance(policy, sequence);
    if (d < 0) {
        policy.replayWindow |= uint64_t{1} << static_cast<unsigned>(-d);
        return true;
    }
    policy.replayWindow = d < 64 ? (policy.replayWindow << static_cast<unsigned>(d)) | 1u : 1u;
    policy.sa.sequence = sequence;
    return true;
}

}  // namespace corvan::service
