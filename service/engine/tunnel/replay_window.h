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

// The packet path's form of the pair, for packets that several workers open
// at once. A worker may fall behind (it is preempted while others take 64
// later packets of the association): its packet, new when it arrived, would
// then be refused as too old by ReplayWindowUpdate although no copy of it was
// ever accepted, and a healthy tunnel would lose it.
//
// ReplayClaim checks the number and, when it may be accepted, marks it as
// being opened; another copy of it is refused while it is.
bool ReplayClaim(EnginePolicy& policy, uint32_t sequence);
// Records a claimed number once its packet was opened and matched. A number
// that fell behind the window meanwhile is accepted all the same: it was new
// when claimed, and since then a copy was refused either as being opened or
// as too old. A number claimed while the marks were all taken (more packets
// open than workers) is recorded as ReplayWindowUpdate does. False when
// refused.
bool ReplayCommit(EnginePolicy& policy, uint32_t sequence);
// Gives a claim up: the packet was dropped before it was recorded.
void ReplayRelease(EnginePolicy& policy, uint32_t sequence);

}  // namespace corvan::service
