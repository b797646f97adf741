// Starting and stopping secure messaging on a channel: the mutual
// authentication under the key shared with the token, the session keys it
// yields, and the switch of the channel's mode. Built on the commands of
// tovi3_apdu.h and the wrapping of tovi3_sm.h, which stays below the APDU
// layer so that the two never include each other.
//
// The mutual authentication checks only that the token echoes the host's
// time and the identification constant (see tovi3_sm.h).
#pragma once

#include <cstdint>

#include "token/tovi3/tovi3_lib.h"

namespace corvan::token {

Tovi3Status Tovi3StartSecureMessaging(uint32_t level, const uint8_t* key, uint16_t keyLength,
                                      uint8_t algorithm, Tovi3Context* context, uint32_t libraryWord = 0);
Tovi3Status Tovi3StopSecureMessaging(Tovi3Context* context);
Tovi3Status Tovi3MutualAuthenticate(const uint8_t* key, uint16_t keyLength, uint8_t keyReference,
                                    uint8_t algorithm, Tovi3Context* context);
Tovi3Status Tovi3SetSmMode(uint8_t mode, Tovi3Context* context);

}  // namespace corvan::token
