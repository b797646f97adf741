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

// Removes the opening mark of `sequence`; false when it had none.
bool Unmark(EnginePolicy& p, uint32_t sequence) {
    for (size_t i = 0; i < p.replayOpeningCount; ++i) {
        if (p.replayOpening[i] != sequence) continue;
        p.replayOpening[i] = p.replayOpening[--p.replayOpeningCount];
        return true;
    }
    return false;
}

bool Opening(const EnginePolicy& p, uint32_t sequence) {
    for (size_t i = 0; i < p.replayOpeningCount; ++i)
        if (p.replayOpening[i] == sequence) return true;
    return false;
}

// Records an accepted number the check lets through.
void RecordLocked(EnginePolicy& p, uint32_t sequence) {
    const int64_t d = Distance(p, sequence);
    if (d < 0) {
        p.replayWindow |= uint64_t{1} << static_cast<unsigned>(-d);
        return;
    }
    p.replayWindow = d < 64 ? (p.replayWindow << static_cast<unsigned>(d)) | 1u : 1u;
    p.sa.sequence = sequence;
}

}  // namespace

bool ReplayClaim(EnginePolicy& policy, uint32_t sequence) {
    std::lock_guard g(policy.replayLock);
    if (!CheckLocked(policy, sequence) || Opening(policy, sequence)) return false;
    if (policy.replayOpeningCount < policy.replayOpening.size())
        policy.replayOpening[policy.replayOpeningCount++] = sequence;
    return true;
}

bool ReplayCommit(EnginePolicy& policy, uint32_t sequence) {
    std::lock_guard g(policy.replayLock);
    const bool claimed = Unmark(policy, sequence);
    if (CheckLocked(policy, sequence)) {
        RecordLocked(policy, sequence);
        return true;
    }
    // Seen, or behind the window: only a claimed number that fell behind
    // (its bit cannot be set, being out of the window) is accepted.
    return claimed && Distance(policy, sequence) < -63;
}

void ReplayRelease(EnginePolicy& policy, uint32_t sequence) {
    std::lock_guard g(policy.replayLock);
    Unmark(policy, sequence);
}

bool ReplayCheck(EnginePolicy& policy, uint32_t sequence) {
    std::lock_guard g(policy.replayLock);
    return CheckLocked(policy, sequence);
}

bool ReplayWindowUpdate(EnginePolicy& policy, uint32_t sequence) {
    std::lock_guard g(policy.replayLock);
    if (!CheckLocked(policy, sequence)) return false;
    RecordLocked(policy, sequence);
    return true;
}

}  // namespace corvan::service
