#include "token/tovi3/tovi3_cmd.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/grandom.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/tovi3/tovi3_sm.h"
#include "token/tovi3/tovi3_sm_start.h"

namespace corvan::token {

namespace {

constexpr uint8_t kLibraryVersion[6] = {0x01, 0x02, 0x02, 0x00, 0x7E, 0x00};
constexpr size_t kKeyRecordSize = 64;
constexpr size_t kPiece = 2048;
constexpr uint8_t kFcpTag = 0x62;
constexpr uint8_t kDfNameTag = 0x84;
constexpr size_t kLabelMax = 16;

Tovi3Status result(Tovi3Status sw) {
    return sw == kSwSuccess ? kTovi3Ok : sw;
}

// Holds the token lock for a command sequence and gives it back on every path.
class TokenLock {
public:
    explicit TokenLock(Tovi3Context* context) : context_(context), status_(Tovi3LockToken(context)) {}
    ~TokenLock() {
        if (status_ == 0) Tovi3UnlockToken(context_);
    }
    TokenLock(const TokenLock&) = delete;
    TokenLock& operator=(const TokenLock&) = delete;
    Tovi3Status status() const { return status_; }

private:
    Tovi3Context* context_;
    Tovi3Status status_;
};

bool shortLayout(Tovi3Context* context) {
    Tovi3DeviceSlot* s = Tovi3Slot(context->slotIndex.load());
    return s != nullptr && s->shortLayout != 0;
}

// Selects the path of a DF level plus a file; 0x61xx is success, returned as it is.
Tovi3Status selectLevel(uint32_t level, uint16_t file, Tovi3Context* context) {
    std::vector<uint8_t> path;
    if (Tovi3Status st = Tovi3LevelPath(level, shortLayout(context), file, path); st != 0) return st;
    return Tovi3ApduSelectPath(path, context);
}

Tovi3Status selectPin(uint8_t reference, uint16_t file, Tovi3Context* context) {
    if (reference == kTovi3PinRefUser) {
        const uint8_t path[4] = {static_cast<uint8_t>(kTovi3UserPinDf >> 8),
                                 static_cast<uint8_t>(kTovi3UserPinDf), static_cast<uint8_t>(file >> 8),
                                 static_cast<uint8_t>(file)};
        return Tovi3ApduSelectPath(path, context);
    }
    return selectLevel(reference, file, context);
}

std::span<const uint8_t> text(const char* s) {
    return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)};
}

// Finds the deepest DF of the token: 3, 2, 1, 0, or -1 when 3F01 is missing.
int findLevel(Tovi3Context* context) {
    static const std::vector<uint8_t> kCandidates[] = {
        {0x3F, 0x01, 0x3F, 0x02, 0x3F, 0x03, 0x3F, 0x04},
        {0x3F, 0x01, 0x3F, 0x02, 0x3F, 0x04},
        {0x3F, 0x01, 0x3F, 0x02, 0x3F, 0x03},
        {0x3F, 0x01, 0x3F, 0x02},
        {0x3F, 0x01},
    };
    static constexpr int kLevels[] = {3, 3, 2, 1, 0};
    for (size_t i = 0; i < 5; ++i) {
        if (Tovi3SwMoreInfo(Tovi3ApduSelectPath(kCandidates[i], context))) return kLevels[i];
    }
    return -1;
}

bool pinFits(const char* a, const char* b) {
    return std::strlen(a) + (b != nullptr ? std::strlen(b) + 2 : 0) + 2 <= 0xFF;
}

}  // namespace

bool Tovi3DataFilePlace(uint8_t number, Tovi3FilePlace& place) {
    if (number > 8) return false;
    place.level = 1u + number / 3u;
    place.file = static_cast<uint16_t>(0xF201 + number % 3);
    return true;
}

bool Tovi3KeyFilePlace(uint8_t kind, Tovi3FilePlace& place) {
    if (kind > 8) return false;
    place.level = 1u + kind / 3u;
    place.file = static_cast<uint16_t>(0xF001 + kind % 3);
    return true;
}

Tovi3Status Tovi3OpenDevice(uint8_t deviceIndex, uint8_t logicalChannel, uint32_t level, const uint8_t* key,
                            uint16_t keyLength, uint8_t algorithm, Tovi3Context* context,
                            uint32_t libraryWord) {
    if (Tovi3Status st = Tovi3CheckContext(context, false); st != 0) return st;
    if ((deviceIndex & 0x80) != 0 || logicalChannel > 1) return kTovi3ParameterWrong;
    Tovi3DeviceSlot* slot = Tovi3Slot(deviceIndex);
    if (slot == nullptr || slot->empty.load() != 0) return kTovi3ModuleNotExist;
    if (context->opened.load() == 1) {
        if (Tovi3CloseDevice(context) == kTovi3CloseDeviceFail) return kTovi3CloseDeviceFail;
    }
    if (Tovi3Status st = Tovi3AttachContext(deviceIndex, context); st != 0) return st;
    auto fail = [&](Tovi3Status st) {
        Tovi3DetachContext(context);
        return st;
    };
    {
        TokenLock lock(context);
        if (lock.status() != 0) return fail(lock.status());
        if (logicalChannel == 1 && context->channel.load() == 0) {
            if (Tovi3ApduManageChannelOpen(context) != kSwSuccess) {
                return fail(kTovi3ManageChannelFail);
            }
        }
        uint8_t serial[8];
        Tovi3Status st = Tovi3ApduGetSerial(serial, sizeof serial, context);
        if (st != kSwSuccess) return fail(st);
        const int found = findLevel(context);
        if (found <= 0) return fail(kTovi3ModuleNotInitialize);
        context->dfLevel = static_cast<uint32_t>(found);
        bool isShort = false;
        if (Tovi3LayoutTest(&isShort, context) != kSwSuccess) return fail(kTovi3CatastrophicFailure);
        if (Tovi3DeviceSlot* s = Tovi3Slot(context->slotIndex.load())) s->shortLayout = isShort ? 1 : 0;
        selectLevel(context->dfLevel, 0, context);
    }
    if (logicalChannel == 1 && key != nullptr && keyLength != 0) {
        Tovi3Status st = Tovi3StartSecureMessaging(level, key, keyLength, algorithm, context, libraryWord);
        if (st != 0) return fail(st);
    }
    return kTovi3Ok;
}

Tovi3Status Tovi3CloseDevice(Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    const uint8_t bits = context->commandSmBits.load();
    // A removal that detaches the context meanwhile decides the outcome: the
    // close then reports what any call after the removal reports.
    auto removed = [context] { return context->opened.load() != 1; };
    if (bits == 0x08 || bits == 0x20) {
        if (Tovi3StopSecureMessaging(context) != 0) return removed() ? kTovi3ModuleIsNotOpen : kTovi3StopSmFail;
    }
    const uint8_t channel = context->channel.load();
    if (channel != 0) {
        Tovi3StopKeepAlive(context);
        Tovi3Status st = Tovi3ApduManageChannelClose(channel, context);
        if (st != kSwSuccess) return removed() ? kTovi3ModuleIsNotOpen : st;
    }
    bool detachedHere = false;
    if (Tovi3DetachContext(context, &detachedHere) != 0) return kTovi3CloseDeviceFail;
    return detachedHere ? kTovi3Ok : kTovi3ModuleIsNotOpen;
}

Tovi3Status Tovi3GetSerial(uint8_t* out, uint8_t capacity, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (out == nullptr || capacity < 8) return kTovi3ParameterWrong;
    return result(Tovi3ApduGetSerial(out, capacity, context));
}

Tovi3Status Tovi3GetLibraryVersion(uint8_t* record6) {
    if (record6 == nullptr) return kTovi3ParameterWrong;
    std::memcpy(record6, kLibraryVersion, sizeof kLibraryVersion);
    return kTovi3Ok;
}

Tovi3Status Tovi3SetLabel(const char16_t* label, uint8_t count, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if ((label == nullptr && count != 0) || count > kLabelMax) return kTovi3ParameterWrong;
    uint8_t bytes[kLabelMax] = {};
    for (size_t i = 0; i < count; ++i) {
        const char16_t c = label[i / 2];
        bytes[i] = static_cast<uint8_t>(i % 2 == 0 ? c & 0xFF : c >> 8);
    }
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    Tovi3Status st = Tovi3ApduSelectMF(context);
    if (!Tovi3SwMoreInfo(st)) return st;
    return result(Tovi3ApduSetLabel(bytes, count, context));
}

Tovi3Status Tovi3GetLabel(uint8_t* out, uint8_t* count, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (out == nullptr || count == nullptr || *count < kLabelMax) return kTovi3ParameterWrong;
    std::memset(out, 0, *count);
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    Tovi3Status st = Tovi3ApduSelectMF(context);
    if (!Tovi3SwMoreInfo(st)) {
        *count = 0;
        return st;
    }
    uint8_t fcp[256] = {};
    size_t got = 0;
    st = Tovi3ApduGetResponse(static_cast<uint8_t>(st & 0xFF), fcp, &got, context);
    if (st != kSwSuccess) {
        *count = 0;
        return st;
    }
    *count = Tovi3FcpLabel(std::span<const uint8_t>(fcp, got), out, *count);
    return kTovi3Ok;
}

uint8_t Tovi3FcpLabel(std::span<const uint8_t> fcp, uint8_t* out, uint8_t capacity) {
    uint8_t found = 0;
    if (fcp.size() > 2 && fcp[0] == kFcpTag) {
        // One-byte tags and lengths, inside both the template's own length and what came.
        const size_t end = std::min<size_t>(fcp.size(), 2u + fcp[1]);
        size_t off = 2;
        while (off + 2 <= end) {
            const uint8_t tag = fcp[off], len = fcp[off + 1];
            if (off + 2 + len > end) break;
            if (tag == kDfNameTag) {
                if (len <= kLabelMax && len <= capacity) {
                    std::memcpy(out, fcp.data() + off + 2, len);
                    found = len;
                }
                break;
            }
            off += 2u + len;
        }
    }
    return found;
}

Tovi3Status Tovi3GetMemoryInfo(uint16_t* record9, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (record9 == nullptr) return kTovi3ParameterWrong;
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    const bool isShort = shortLayout(context);
    std::memset(record9, 0, 9 * sizeof(uint16_t));
    for (uint32_t level = 1; level <= 3; ++level) {
        if (isShort && level == 2) continue;
        Tovi3Status st = selectLevel(level, kTovi3MemoryInfoFile, context);
        if (st == kSwFileNotFound) {
            if (isShort && level == 3) break;  // groups 2 and 3 stay zero
            continue;
        }
        if (!Tovi3SwMoreInfo(st)) return st;
        uint8_t values[6] = {};
        st = Tovi3ApduReadRecord(kTovi3MemoryInfoRecord, values, sizeof values, context);
        if (st != kSwSuccess) return st;
        // The values are the token's business: passed on as they come.
        std::memcpy(record9 + 3 * (level - 1), values, sizeof values);
    }
    return kTovi3Ok;
}

namespace {

Tovi3Status transferFile(bool write, uint8_t file, uint16_t offset, uint8_t* buffer, uint16_t length,
                         Tovi3Context* context) {
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    Tovi3FilePlace place{};
    if (!Tovi3DataFilePlace(file, place)) return kTovi3InvalidCase;
    Tovi3Status st = selectLevel(place.level, place.file, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    size_t at = offset;
    size_t left = length;
    uint8_t* p = buffer;
    st = kSwSuccess;
    while (left > 0) {
        const size_t piece = left > kPiece ? kPiece : left;
        if (at > kTovi3MaxOffset) return kTovi3OffsetTooBig;
        st = write
                 ? Tovi3ApduUpdateBinary(static_cast<uint16_t>(at), p, static_cast<uint16_t>(piece), context)
                 : Tovi3ApduReadBinary(static_cast<uint16_t>(at), p, static_cast<uint16_t>(piece), context);
        if (st != kSwSuccess) return st;
        at += piece;
        p += piece;
        left -= piece;
    }
    return result(st);
}

}  // namespace

Tovi3Status Tovi3ReadFile(uint8_t file, uint16_t offset, uint8_t* out, uint16_t length,
                          Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (out == nullptr) return kTovi3ParameterWrong;
    return transferFile(false, file, offset, out, length, context);
}

Tovi3Status Tovi3WriteFile(uint8_t file, uint16_t offset, const uint8_t* data, uint16_t length,
                           Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (data == nullptr || file > 8) return kTovi3ParameterWrong;
    return transferFile(true, file, offset, const_cast<uint8_t*>(data), length, context);
}

Tovi3Status Tovi3VerifyPIN(uint8_t reference, const char* pin, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (pin == nullptr || !pinFits(pin, nullptr)) return kTovi3ParameterWrong;
    if (reference > kTovi3PinRefUser) return kTovi3InvalidCase;
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    const std::span<const uint8_t> value = text(pin);
    Tovi3Status st = selectPin(reference, kTovi3PinObject, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    st = Tovi3ApduVerify(value.data(), static_cast<uint8_t>(value.size()), context);
    if (st != kSwSuccess) return st;
    if (reference != kTovi3PinRefUser) {
        st = selectLevel(reference, 0, context);
        if (!Tovi3SwMoreInfo(st)) return st;
        context->dfLevel = reference;
        return kTovi3Ok;
    }
    st = selectLevel(3, kTovi3PinChangeObject, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    // Fresh reference data for the deepest DF's PIN-change object in place of
    // its factory value: eight 32-bit numbers of 15 random bits each.
    uint8_t fresh[32] = {};
    const Tovi3Settings settings = Tovi3GetSettings();
    if (settings.factoryValue && crypto::GRandomGenerator::tryGenerate(fresh, sizeof fresh)) {
        for (size_t i = 0; i < 32; i += 4) {
            fresh[i + 1] &= 0x7F;
            fresh[i + 2] = 0;
            fresh[i + 3] = 0;
        }
        Tovi3ApduChangeReference(false, *settings.factoryValue, fresh,
                                 context);  // its answer is not looked at
    }
    OPENSSL_cleanse(fresh, sizeof fresh);
    context->dfLevel = 3;
    return kTovi3Ok;
}

namespace {

Tovi3Status changeReference(bool puk, uint8_t reference, const char* oldValue, const char* newValue,
                            Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (oldValue == nullptr || newValue == nullptr || !pinFits(oldValue, newValue))
        return kTovi3ParameterWrong;
    if (reference > kTovi3PinRefUser) return kTovi3InvalidCase;
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    Tovi3Status st = selectPin(reference, kTovi3PinChangeObject, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    st = Tovi3ApduChangeReference(puk, text(oldValue), text(newValue), context);
    if (!puk && reference == kTovi3PinRefUser) selectLevel(3, 0, context);
    return result(st);
}

}  // namespace

Tovi3Status Tovi3ChangePIN(uint8_t reference, const char* oldPin, const char* newPin, Tovi3Context* context) {
    return changeReference(false, reference, oldPin, newPin, context);
}

Tovi3Status Tovi3ChangePUK(uint8_t reference, const char* oldPuk, const char* newPuk, Tovi3Context* context) {
    return changeReference(true, reference, oldPuk, newPuk, context);
}

Tovi3Status Tovi3UnblockPIN(uint8_t reference, const char* puk, const char* newPin, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (puk == nullptr || !pinFits(puk, newPin)) return kTovi3ParameterWrong;
    if (reference > kTovi3PinRefUser) return kTovi3InvalidCase;
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    Tovi3Status st = selectPin(reference, kTovi3PinChangeObject, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    if (newPin != nullptr) {
        const std::span<const uint8_t> fresh = text(newPin);
        return result(Tovi3ApduResetRetryCounter(text(puk), &fresh, context));
    }
    return result(Tovi3ApduResetRetryCounter(text(puk), nullptr, context));
}

Tovi3Status Tovi3SetKey(uint8_t kind, uint8_t keyReference, const uint8_t* key, uint8_t keyLength,
                        Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (key == nullptr || keyLength == 0 || keyLength > kKeyRecordSize || keyReference == 0) {
        return kTovi3ParameterWrong;
    }
    if (kind > 3) return kTovi3InvalidCase;
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    uint32_t level = context->dfLevel;
    uint16_t file = 0;
    switch (kind) {
        case 0:
            file = 0xF002;
            break;
        case 1:
            file = 0xF001;
            break;
        case 2:
            if (level == 3) return kTovi3InvalidCase;
            file = 0xF003;
            break;
        default:
            level = 3;
            file = 0xF003;
            break;
    }
    Tovi3Status st = selectLevel(level, file, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    uint8_t record[kKeyRecordSize] = {};
    std::memcpy(record, key, keyLength);
    st = Tovi3ApduUpdateRecord(keyReference, record, sizeof record, context);
    OPENSSL_cleanse(record, sizeof record);
    return result(st);
}

namespace {

Tovi3Status blockOperation(bool encrypt, uint8_t kind, uint8_t algorithm, uint8_t keyReference,
                           const uint8_t* iv, uint8_t ivLength, const uint8_t* in, uint16_t inLength,
                           uint8_t* out, uint16_t* outLength, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (in == nullptr || inLength == 0 || algorithm == 0 || out == nullptr || outLength == nullptr ||
        *outLength == 0 || keyReference == 0) {
        return kTovi3ParameterWrong;
    }
    std::span<const uint8_t> ivBytes;
    if (algorithm & 0x04) {
        if (iv == nullptr || ivLength == 0 || ivLength > 64) return kTovi3ParameterWrong;
        if ((algorithm == kTovi3AlgDes || algorithm == kTovi3Alg3Des) && ivLength != 8)
            return kTovi3WrongIvLength;
        if ((algorithm == kTovi3AlgAes128 || algorithm == kTovi3AlgAes192 || algorithm == kTovi3AlgAes256 ||
             algorithm == kTovi3AlgVesk2) &&
            ivLength != 16) {
            return kTovi3WrongIvLength;
        }
        ivBytes = {iv, ivLength};
    }
    TokenLock lock(context);
    if (lock.status() != 0) return lock.status();
    Tovi3FilePlace place{};
    if (!Tovi3KeyFilePlace(kind, place)) return kTovi3InvalidCase;
    Tovi3Status st = selectLevel(place.level, place.file, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    st = Tovi3ApduMseSet(Tovi3EncryptionTemplate(algorithm, keyReference, place.file, ivBytes), context);
    if (st != kSwSuccess) return st;
    return result(Tovi3ApduPso(encrypt, in, inLength, out, *outLength, context));
}

}  // namespace

Tovi3Status Tovi3Encrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                         uint8_t ivLength, const uint8_t* in, uint16_t inLength, uint8_t* out,
                         uint16_t* outLength, Tovi3Context* context) {
    return blockOperation(true, kind, algorithm, keyReference, iv, ivLength, in, inLength, out, outLength,
                          context);
}

Tovi3Status Tovi3Decrypt(uint8_t kind, uint8_t algorithm, uint8_t keyReference, const uint8_t* iv,
                         uint8_t ivLength, const uint8_t* in, uint16_t inLength, uint8_t* out,
                         uint16_t* outLength, Tovi3Context* context) {
    return blockOperation(false, kind, algorithm, keyReference, iv, ivLength, in, inLength, out, outLength,
                          context);
}

const char* Tovi3StatusName(Tovi3Status status) {
    switch (status) {
        case 4098:
            return "ERROR_IS_ADDMINLESS";
        case 4100:
            return "ERROR_MANAGE_CHANNEL_FAIL";
        case 4101:
            return "ERROR_DEVICECONTEXT_NULL";
        case 4102:
            return "ERROR_MODULEINDEX_WRONG";
        case 4103:
            return "ERROR_MODULE_NOT_EXIST";
        case 4104:
            return "ERROR_DEVICE_IS_CLOSE";
        case 4105:
            return "ERROR_DEVICECONTEXT_INVALID";
        case 4107:
            return "ERROR_LIBRARY_NOT_READY";
        case 4108:
            return "ERROR_TOO_MANY_DEVICES";
        case 4109:
            return "ERROR_CATASTROPHIC_FAILURE";
        case 4110:
            return "ERROR_TOO_MANY_CONTEXTS";
        case 4111:
            return "ERROR_TRANSMIT_FAILED";
        case 4114:
            return "ERROR_MODULE_NOT_INITIALIZE";
        case 4116:
            return "ERROR_WRONG_KEY_LENGTH";
        case 4121:
            return "ERROR_VESK2_FAIL";
        case 4126:
            return "ERROR_FUNCTIONSPARAMETR_IS_WRONG";
        case 4127:
            return "ERROR_MODULE_NOT_RESPONSE";
        case 4128:
            return "ERROR_WRONG_IV_LENGTH";
        case 4129:
            return "ERROR_CLOSEDEVICE_FAIL";
        case 4130:
            return "ERROR_STOPSECUREMESSAGING_FAIL";
        case 4133:
            return "ERROR NPACKNOTUSABLE";
        case 4135:
            return "ERROR_REQUESTED_OFFSET_IS_TOOBIG";
        case 4136:
            return "ERROR_MUTUAL_AUTHENTICATE_FAILED";
        case 4137:
            return "ERROR_SM_IS_STOPPED";
        case 4145:
            return "ERROR_INVALID_CASE";
        case 4146:
        case 4147:
        case 4150:
        case 4151:
            return "ERROR_INITIALIZATION_FAILED";
        case 4152:
            return "ERROR_RELEASESEMAPHORE_FAILED";
        case 4153:
            return "ERROR_TRANSMITSEMAPHORE_NOTEXIST";
        case 4154:
            return "ERROR_TOKENSEMAPHORE_NOTEXIST";
        case 4155:
            return "ERROR_MODULE_ISNOT_OPEN";
        default:
            return nullptr;
    }
}

}  // namespace corvan::token
