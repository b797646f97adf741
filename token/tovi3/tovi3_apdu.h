// The Tovi3 command APDUs: how each command is laid out (class byte,
// instruction, parameters, short or extended lengths), the common exchange
// path (wrap under secure messaging, transmit, unwrap, decode), and the
// token's file-system paths the commands address.
//
// The Tovi3Apdu* functions return the token's status word (0x9000, 0x61xx,
// ...) or a library code 4096 + n; the command functions of
// token/tovi3/tovi3_cmd.h turn 0x9000 into 0.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "token/tovi3/tovi3_lib.h"

namespace corvan::token {

// Status words the library interprets.
constexpr uint16_t kSwSuccess = 0x9000;
constexpr uint16_t kSwFileNotFound = 0x6A82;
constexpr uint16_t kSwMemUnchanged = 0x6400;
constexpr uint16_t kSwNeedEntropy = 0x6F02;
inline bool Tovi3SwMoreInfo(uint16_t sw) {
    return (sw >> 8) == 0x61;
}

// Largest data of UPDATE BINARY, UPDATE RECORD and the two PSO commands.
constexpr size_t kTovi3MaxData = 2048;
constexpr uint16_t kTovi3MaxOffset = 0x7FFF;

// File identifiers.
constexpr uint16_t kTovi3PinObject = 0xFFF0;
constexpr uint16_t kTovi3PinChangeObject = 0xFFF1;
constexpr uint16_t kTovi3SmKeyFile = 0xFFF2;
constexpr uint16_t kTovi3UserPinDf = 0x5015;
constexpr uint16_t kTovi3MemoryInfoFile = 0x0001;
constexpr uint8_t kTovi3MemoryInfoRecord = 4;
constexpr uint8_t kTovi3PinKeyReference = 0x81;
// CHANNEL RELEASE (proprietary), sent by a detach on a logical channel.
constexpr uint8_t kTovi3InsChannelRelease = 0x05;

// The class byte of a command on a logical channel: channels 0-3 carry the
// channel in bits 0-1 and secure messaging as 0x08, channels 4-19 are
// 0x40 + (channel - 4) with secure messaging as 0x20; proprietary commands
// add 0x80.
uint8_t Tovi3Class(uint8_t channel, uint8_t smBits, bool proprietary);

// An APDU with short lengths when the data and the expected length both fit
// one byte, else with extended ones (Lc 00 hi lo, and Le hi lo after an
// extended Lc or 00 hi lo alone). le 0 means no Le.
std::vector<uint8_t> Tovi3EncodeApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                     std::span<const uint8_t> data, size_t le);

// The path (from the MF, without it) of the DF of a level on a token of the
// given layout, plus `file` when it is not 0. Levels 0-3; level 2 on a
// short-layout token gives kTovi3IsAdminless, another level kTovi3InvalidCase.
Tovi3Status Tovi3LevelPath(uint32_t level, bool shortLayout, uint16_t file, std::vector<uint8_t>& path);

// The confidentiality template of MANAGE SECURITY ENVIRONMENT SET: B8, the
// length, algorithm id, key reference, key file, and the IV for an
// algorithm id with bit 0x04.
std::vector<uint8_t> Tovi3EncryptionTemplate(uint8_t algorithm, uint8_t keyReference, uint16_t keyFile,
                                             std::span<const uint8_t> iv);

// The class byte the context's next command carries.
uint8_t Tovi3ContextClass(Tovi3Context* context, bool proprietary);

// How an exchange is read back.
enum class Tovi3Reply {
    Data,        // data, then SW1 SW2 at the end
    StatusOnly,  // the status word is the first two bytes
};

// The common exchange of every command: wraps the APDU when the context's
// commands are protected (`expected` is the plain command's expected
// response length, 0 without Le), transmits it, unwraps the response when
// responses are protected, and decodes it. The response data, at most
// `capacity` bytes, go to `out` and their number to *outLength (either may
// be null when the command has no data). `plain` sends and reads the APDU
// as it is (MANAGE CHANNEL).
Tovi3Status Tovi3Exchange(std::vector<uint8_t> apdu, size_t expected, Tovi3Reply reply, uint8_t* out,
                          size_t capacity, size_t* outLength, Tovi3Context* context, bool plain = false);

// The commands.
Tovi3Status Tovi3ApduSelectPath(std::span<const uint8_t> path, Tovi3Context* context);
Tovi3Status Tovi3ApduSelectMF(Tovi3Context* context);
Tovi3Status Tovi3ApduGetResponse(uint8_t length, uint8_t* out, size_t* outLength, Tovi3Context* context);
Tovi3Status Tovi3ApduReadBinary(uint16_t offset, uint8_t* out, uint16_t length, Tovi3Context* context);
Tovi3Status Tovi3ApduUpdateBinary(uint16_t offset, const uint8_t* data, uint16_t length,
                                  Tovi3Context* context);
Tovi3Status Tovi3ApduReadRecord(uint8_t record, uint8_t* out, uint16_t length, Tovi3Context* context);
Tovi3Status Tovi3ApduUpdateRecord(uint8_t record, const uint8_t* data, uint16_t length,
                                  Tovi3Context* context);
Tovi3Status Tovi3ApduVerify(const uint8_t* pin, uint8_t length, Tovi3Context* context);
// CHANGE REFERENCE DATA, the proprietary form (PUK) when `proprietary`.
Tovi3Status Tovi3ApduChangeReference(bool proprietary, std::span<const uint8_t> oldValue,
                                     std::span<const uint8_t> newValue, Tovi3Context* context);
// RESET RETRY COUNTER; P1 00 with a new PIN, 01 without (newPin null).
Tovi3Status Tovi3ApduResetRetryCounter(std::span<const uint8_t> puk, const std::span<const uint8_t>* newPin,
                                       Tovi3Context* context);
Tovi3Status Tovi3ApduMseSet(std::span<const uint8_t> templ, Tovi3Context* context);
Tovi3Status Tovi3ApduPso(bool encipher, const uint8_t* in, uint16_t inLength, uint8_t* out, uint16_t expected,
                         Tovi3Context* context);
// GET CHALLENGE, with the entropy refill on 0x6F02; 8 bytes also become the
// channel's card challenge.
Tovi3Status Tovi3ApduGetChallenge(uint8_t length, uint8_t* out, Tovi3Context* context);
Tovi3Status Tovi3ApduExternalAuthenticate(uint8_t algorithm, uint8_t keyReference, const uint8_t* block64,
                                          uint8_t* out, size_t* outLength, Tovi3Context* context);
Tovi3Status Tovi3ApduMseSmMode(uint8_t p1, Tovi3Context* context);
Tovi3Status Tovi3ApduManageChannelOpen(Tovi3Context* context);
Tovi3Status Tovi3ApduManageChannelClose(uint8_t channel, Tovi3Context* context);
// GET SERIAL: 8 bytes to `out` (capacity at least 8) and to the slot's serial.
Tovi3Status Tovi3ApduGetSerial(uint8_t* out, size_t capacity, Tovi3Context* context);
Tovi3Status Tovi3ApduListFiles(uint16_t count, uint8_t* out, size_t* outLength, Tovi3Context* context);
Tovi3Status Tovi3ApduSetLabel(const uint8_t* label, uint8_t length, Tovi3Context* context);
Tovi3Status Tovi3ApduEntropy(const uint8_t* bytes255, Tovi3Context* context);

// The layout test: selects 3F01/3F02 and lists its files; true in *shortLayout
// when 3F04 is among them (before the first zero entry, at most 256 looked at).
Tovi3Status Tovi3LayoutTest(bool* shortLayout, Tovi3Context* context);

}  // namespace corvan::token
