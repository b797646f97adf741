// Tovi3 secure messaging: the mutual authentication under a key shared
// with the token, the session keys derived from it, and the wrapping of
// every command and unwrapping of every response on a protected channel.
//
// What the protocol checks in a wrapped response is a CRC-32 of the inner
// part and the 0x80 padding, both inside the encryption. That is the
// protocol as the token speaks it, and it is kept; it is no MAC: it catches
// damaged or mis-keyed responses, not a forger who can predict the effect
// of changed cipher blocks. Likewise the mutual authentication checks only
// that the token echoes the host's time and the identification constant.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "token/tovi3/tovi3_lib.h"

namespace corvan::token {

// Algorithm ids of secure messaging.
constexpr uint8_t kTovi3AlgDes = 20;
constexpr uint8_t kTovi3Alg3Des = 36;
constexpr uint8_t kTovi3AlgAes128 = 52;
constexpr uint8_t kTovi3AlgAes192 = 53;
constexpr uint8_t kTovi3AlgAes256 = 54;
constexpr uint8_t kTovi3AlgVesk2 = 68;

// Secure-messaging modes of Tovi3SetSmMode.
constexpr uint8_t kTovi3SmOff = 0x00;
constexpr uint8_t kTovi3SmCommands = 0x10;
constexpr uint8_t kTovi3SmResponses = 0x20;
constexpr uint8_t kTovi3SmBoth = 0x30;

// Key length and block size of an algorithm id; 0 for an unknown one.
size_t Tovi3SmKeyLength(uint8_t algorithm);
size_t Tovi3SmBlockSize(uint8_t algorithm);

// CBC with an all-zero IV over `length` bytes in place (a multiple of the
// block size), started afresh for each message. 0, kTovi3Vesk2Fail for a
// failing Vesk2 block, kTovi3InvalidCase for an unknown id,
// kTovi3CatastrophicFailure when OpenSSL refuses.
Tovi3Status Tovi3SmCipher(uint8_t algorithm, bool encrypt, const uint8_t* key, uint8_t* data, size_t length);

// CBC over the Vesk2 core. A length that is not a multiple of 16 does
// nothing (0); a failing block operation gives kTovi3Vesk2Fail.
Tovi3Status Tovi3Vesk2CbcEncrypt(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* key,
                                 int keyLength, const uint8_t* iv);
Tovi3Status Tovi3Vesk2CbcDecrypt(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* key,
                                 int keyLength, const uint8_t* iv);

// The wrapping itself, for a channel state: the plain APDU becomes
// CLA 00 00 00 Lc <encrypted block> Le', and the state's counter goes up by 1.
// `smBits` is OR-ed into the class byte. Empty on a cipher failure (`status`
// then tells which).
std::vector<uint8_t> Tovi3WrapWith(Tovi3ChannelState& state, uint8_t smBits, std::span<const uint8_t> apdu,
                                   size_t expected, Tovi3Status* status);
// The unwrapping for a channel state: the inner part (data, SW1, SW2) or
// kTovi3PackNotUsable.
Tovi3Status Tovi3UnwrapWith(const Tovi3ChannelState& state, std::span<const uint8_t> response,
                            std::vector<uint8_t>& inner);

// The same on a context's channel (buffer of kTovi3ResponseCapacity bytes).
Tovi3Status Tovi3WrapCommand(std::vector<uint8_t>& apdu, size_t expected, Tovi3Context* context);
Tovi3Status Tovi3UnwrapResponse(uint8_t* response, uint16_t* length, Tovi3Context* context);

// The channel state of a context (null when it is not bound).
// The lock over the context's slot's channel states (empty without a slot);
// hold it while using what Tovi3ChannelOf returns.
std::unique_lock<std::mutex> Tovi3LockChannels(Tovi3Context* context);
Tovi3ChannelState* Tovi3ChannelOf(Tovi3Context* context);

}  // namespace corvan::token
