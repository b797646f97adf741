// The inbound sequence window of a tunnel policy: the highest accepted
// sequence number (sa.sequence of an inbound policy) and a 64-bit window
// whose bit k means "highest - k was accepted".
//
// A worker checks a packet's number before it opens the packet and records
// it after the packet was opened and matched. Two workers may open packets
// of one policy at once, so the record repeats the check and both run under
// the policy's replay lock: of two packets with one number only one is
// delivered.
#pragma once

#include <cstdint>

#include "service/spad/engine_policy.h"

namespace corvan::service {

// True when `sequence` may still be accepted: newer than the highest, or at
// most 63 behind it with its bit clear.
bool ReplayCheck(EnginePolicy& policy, uint32_t sequence);

// Records `sequence` as accepted; false (nothing changed) when the check
// refuses it now.
bool ReplayWindowUpdate(EnginePolicy& policy, uint32_t sequence);

}  // namespace corvan::service
