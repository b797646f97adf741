// The Tovi3 library's command functions: open and close a token on a
// logical channel, read and write its data files, verify, change and
// unblock its PINs, load keys and run block encryption inside the token,
// read its serial, label and memory information.
//
// Each function checks its context and arguments, holds the token lock for
// its whole sequence of APDUs (released on every path) and returns 0, a
// token status word other than 0x9000, or a library code 4096 + n.
#pragma once

#include <cstdint>

#include "token/tovi3/tovi3_apdu.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::token {

// PIN references: the DF whose PIN objects (FFF0, FFF1) a PIN function uses.
constexpr uint8_t kTovi3PinRefTop = 0;     // 3F01
constexpr uint8_t kTovi3PinRef1 = 1;       // 3F01/3F02
constexpr uint8_t kTovi3PinRefMaster = 2;  // 3F01/3F02/3F03
constexpr uint8_t kTovi3PinRefUser = 3;    // 5015

// The DF of a data file number (0-8) and the file identifier in it.
struct Tovi3FilePlace {
    uint32_t level;
    uint16_t file;
};
// Files 0-2: F201-F203 under 3F01/3F02; 3-5: under 3F01/3F02/3F03; 6-8:
// under the deepest DF. Also the key files of the key-file kinds 0-8 (F001-F003).
bool Tovi3DataFilePlace(uint8_t number, Tovi3FilePlace& place);
bool Tovi3KeyFilePlace(uint8_t kind, Tovi3FilePlace& place);

Tovi3Status Tovi3OpenDevice(uint8_t deviceIndex, uint8_t logicalChannel, uint32_t level, const uint8_t* key,
                            uint16_t keyLength, uint8_t algorithm, Tovi3Context* context,
                            uint32_t libraryWord = 0);
Tovi3Status Tovi3CloseDevice(Tovi3Context* context);
Tovi3Status Tovi3GetSerial(uint8_t* out, uint8_t capacity, Tovi3Context* context);
Tovi3Status Tovi3GetLibraryVersion(uint8_t* record6);
// The label as UTF-16 text; `count` bytes of it (at most 16) are stored.
Tovi3Status Tovi3SetLabel(const char16_t* label, uint8_t count, Tovi3Context* context);
// `out` holds *count bytes (at least 16); *count becomes the label's length.
Tovi3Status Tovi3GetLabel(uint8_t* out, uint8_t* count, Tovi3Context* context);
// Three groups of three values, one group per DF level 1, 2, 3.
Tovi3Status Tovi3GetMemoryInfo(uint16_t* record9, Tovi3Context* context);
Tovi3Status Tovi3ReadFile(uint8_t file, uint16_t offset, uint8_t* out, uint16_t length,
                          Tovi3Context* context);
Tovi3Status Tovi3WriteFile(uint8_t file, uint16_t offset, const uint8_t* data, uint16_t length,
                           Tovi3Context* context);
// PINs are zero-terminated texts, sent without the terminator.
Tovi3Status Tovi3VerifyPIN(uint8_t reference, const char* pin, Tovi3Context* context);
Tovi3Status Tovi3ChangePIN(uint8_t reference, const char* oldPin, const char* newPin, Tovi3Context* context);
Tovi3Status Tovi3ChangePUK(uint8_t reference, const char* oldPuk, const char* newPuk, Tovi3Context* context);
Tovi3Status Tovi3UnblockPIN(uint8_t reference, const char* puk, const char* newPin, Tovi3Context* context);
// Kinds: 0 = F002 and 1 = F001 in the current DF, 2 = F003 in the current DF
// (not at level 3), 3 = F003 under the deepest DF.
Tovi3Status Tovi3SetKey(uint8_t kind, uint8_t keyReference, const uint8_t* key, uint8_t keyLength,
                        Tovi3Context* context);
Tovi3Status Tovi3Encrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                         uint8_t ivLength, const uint8_t* in, uint16_t inLength, uint8_t* out,
                         uint16_t* outLength, Tovi3Context* context);
Tovi3Status Tovi3Decrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                         uint8_t ivLength, const uint8_t* in, uint16_t inLength, uint8_t* out,
                         uint16_t* outLength, Tovi3Context* context);

// The name of a library code ("ERROR_..."), or null for another value.
const char* Tovi3StatusName(Tovi3Status status);

}  // namespace corvan::token
