#include "token/tovi3/tovi3_apdu.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/secure_buffer.h"
#include "token/tovi3/tovi3_sm.h"

namespace corvan::token {

namespace {

constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsGetResponse = 0xC0;
constexpr uint8_t kInsReadBinary = 0xB0;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr uint8_t kInsReadRecord = 0xB2;
constexpr uint8_t kInsUpdateRecord = 0xDC;
constexpr uint8_t kInsVerify = 0x20;
constexpr uint8_t kInsChangeReference = 0x24;
constexpr uint8_t kInsResetRetryCounter = 0x2C;
constexpr uint8_t kInsMse = 0x22;
constexpr uint8_t kInsPso = 0x2A;
constexpr uint8_t kInsGetChallenge = 0x84;
constexpr uint8_t kInsExternalAuthenticate = 0x82;
constexpr uint8_t kInsManageChannel = 0x70;
constexpr uint8_t kInsGetSerial = 0x02;
constexpr uint8_t kInsListFiles = 0x04;
constexpr uint8_t kInsSetLabel = 0x08;
constexpr uint8_t kInsEntropy = 0x11;

constexpr uint8_t kPinTag = 0x5E;
constexpr uint16_t kShortLayoutMarker = 0x3F04;
constexpr size_t kEntropyLength = 255;
constexpr uint16_t kListFilesCount = 255;

uint16_t sw(uint8_t sw1, uint8_t sw2) {
    return static_cast<uint16_t>(sw1 << 8 | sw2);
}

// A context the builders may use; every builder starts here.
Tovi3Status ready(Tovi3Context* context) {
    return Tovi3CheckContext(context, true);
}

std::vector<uint8_t> pinFields(std::span<const uint8_t> first, const std::span<const uint8_t>* second) {
    std::vector<uint8_t> data;
    data.push_back(kPinTag);
    data.push_back(static_cast<uint8_t>(first.size()));
    data.insert(data.end(), first.begin(), first.end());
    if (second != nullptr) {
        data.push_back(kPinTag);
        data.push_back(static_cast<uint8_t>(second->size()));
        data.insert(data.end(), second->begin(), second->end());
    }
    return data;
}

}  // namespace

uint8_t Tovi3Class(uint8_t channel, uint8_t smBits, bool proprietary) {
    uint8_t cla = channel < 4 ? channel : static_cast<uint8_t>(0x40 + ((channel - 4) & 0x0F));
    cla = static_cast<uint8_t>(cla | smBits);
    if (proprietary) cla = static_cast<uint8_t>(cla | 0x80);
    return cla;
}

uint8_t Tovi3ContextClass(Tovi3Context* context, bool proprietary) {
    return Tovi3Class(context->channel.load(), context->commandSmBits.load(), proprietary);
}

std::vector<uint8_t> Tovi3EncodeApdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                                     std::span<const uint8_t> data, size_t le) {
    std::vector<uint8_t> a = {cla, ins, p1, p2};
    const bool extended = data.size() > 0xFF || le > 0xFF;
    if (!extended) {
        if (!data.empty()) {
            a.push_back(static_cast<uint8_t>(data.size()));
            a.insert(a.end(), data.begin(), data.end());
        }
        if (le != 0) a.push_back(static_cast<uint8_t>(le));
        return a;
    }
    if (!data.empty()) {
        a.push_back(0x00);
        a.push_back(static_cast<uint8_t>(data.size() >> 8));
        a.push_back(static_cast<uint8_t>(data.size()));
        a.insert(a.end(), data.begin(), data.end());
        if (le != 0) {
            a.push_back(static_cast<uint8_t>(le >> 8));
            a.push_back(static_cast<uint8_t>(le));
        }
        return a;
    }
    if (le != 0) {
        a.push_back(0x00);
        a.push_back(static_cast<uint8_t>(le >> 8));
        a.push_back(static_cast<uint8_t>(le));
    }
    return a;
}

Tovi3Status Tovi3LevelPath(uint32_t level, bool shortLayout, uint16_t file, std::vector<uint8_t>& path) {
    static constexpr uint8_t kTemplate[8] = {0x3F, 0x01, 0x3F, 0x02, 0x3F, 0x03, 0x3F, 0x04};
    path.clear();
    switch (level) {
        case 0:
            path.assign(kTemplate, kTemplate + 2);
            break;
        case 1:
            path.assign(kTemplate, kTemplate + 4);
            break;
        case 2:
            if (shortLayout) return kTovi3IsAdminless;
            path.assign(kTemplate, kTemplate + 6);
            break;
        case 3:
            if (shortLayout) {
                path = {0x3F, 0x01, 0x3F, 0x02, 0x3F, 0x04};
            } else {
                path.assign(kTemplate, kTemplate + 8);
            }
            break;
        default:
            return kTovi3InvalidCase;
    }
    if (file != 0) {
        path.push_back(static_cast<uint8_t>(file >> 8));
        path.push_back(static_cast<uint8_t>(file));
    }
    return kTovi3Ok;
}

std::vector<uint8_t> Tovi3EncryptionTemplate(uint8_t algorithm, uint8_t keyReference, uint16_t keyFile,
                                             std::span<const uint8_t> iv) {
    std::vector<uint8_t> t = {0xB8,
                              0x00,
                              0x80,
                              0x01,
                              algorithm,
                              0x83,
                              0x01,
                              keyReference,
                              0x81,
                              0x02,
                              static_cast<uint8_t>(keyFile >> 8),
                              static_cast<uint8_t>(keyFile)};
    if (algorithm & 0x04) {
        t.push_back(0x87);
        t.push_back(static_cast<uint8_t>(iv.size()));
        t.insert(t.end(), iv.begin(), iv.end());
    }
    t[1] = static_cast<uint8_t>(t.size() - 2);
    return t;
}

Tovi3Status Tovi3Exchange(std::vector<uint8_t> apdu, size_t expected, Tovi3Reply reply, uint8_t* out,
                          size_t capacity, size_t* outLength, Tovi3Context* context, bool plain) {
    if (outLength != nullptr) *outLength = 0;
    if (!plain && context->commandSmBits.load() != 0) {
        if (Tovi3Status st = Tovi3WrapCommand(apdu, expected, context); st != 0) {
            platform::wipeAndClear(apdu);
            return st;
        }
    }
    if (apdu.empty() || apdu.size() > kTovi3ResponseCapacity) {
        platform::wipeAndClear(apdu);
        return kTovi3ParameterWrong;
    }
    std::vector<uint8_t> buffer(kTovi3ResponseCapacity);
    uint16_t length = 0;
    Tovi3Status st =
        Tovi3Transmit(apdu.data(), static_cast<uint16_t>(apdu.size()), buffer.data(), &length, context);
    platform::wipeAndClear(apdu);
    if (st != 0) return st;
    if (!plain && context->responsesProtected.load() != 0) {
        if (Tovi3UnwrapResponse(buffer.data(), &length, context) != 0) {
            platform::wipeAndClear(buffer);
            return kTovi3PackNotUsable;
        }
    }
    // No answer, or one too short to hold a status word.
    if (length < 2) {
        platform::wipeAndClear(buffer);
        return kTovi3ModuleNotResponse;
    }
    uint16_t status;
    if (reply == Tovi3Reply::StatusOnly) {
        status = sw(buffer[0], buffer[1]);
    } else {
        const size_t data = length - 2u;
        const size_t copied = std::min(data, capacity);
        if (out != nullptr && copied != 0) std::memcpy(out, buffer.data(), copied);
        if (outLength != nullptr) *outLength = out != nullptr ? copied : 0;
        status = sw(buffer[length - 2], buffer[length - 1]);
    }
    platform::wipeAndClear(buffer);
    return status;
}

Tovi3Status Tovi3ApduSelectPath(std::span<const uint8_t> path, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (path.size() < 2 || path.size() > 10) return kTovi3ParameterWrong;
    return Tovi3Exchange(Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsSelect, 0x08, 0x04, path, 0),
                         0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduSelectMF(Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    return Tovi3Exchange(Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsSelect, 0x00, 0x04, {}, 0), 0,
                         Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduGetResponse(uint8_t length, uint8_t* out, size_t* outLength, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (out == nullptr) return kTovi3ParameterWrong;
    // Le is always one byte here; 00 asks for 256.
    std::vector<uint8_t> apdu = {Tovi3ContextClass(context, false), kInsGetResponse, 0x00, 0x00, length};
    const size_t expected = length == 0 ? 256 : length;
    return Tovi3Exchange(std::move(apdu), expected, Tovi3Reply::Data, out, expected, outLength, context);
}

Tovi3Status Tovi3ApduReadBinary(uint16_t offset, uint8_t* out, uint16_t length, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (offset > kTovi3MaxOffset) return kTovi3OffsetTooBig;
    if (out == nullptr && length != 0) return kTovi3ParameterWrong;
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsReadBinary,
                                static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), {}, length);
    return Tovi3Exchange(std::move(apdu), length, Tovi3Reply::Data, out, length, nullptr, context);
}

Tovi3Status Tovi3ApduUpdateBinary(uint16_t offset, const uint8_t* data, uint16_t length,
                                  Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (length > kTovi3MaxData || (data == nullptr && length != 0)) return kTovi3ParameterWrong;
    if (offset > kTovi3MaxOffset) return kTovi3OffsetTooBig;
    auto apdu =
        Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsUpdateBinary,
                        static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset), {data, length}, 0);
    return Tovi3Exchange(std::move(apdu), 0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduReadRecord(uint8_t record, uint8_t* out, uint16_t length, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (out == nullptr && length != 0) return kTovi3ParameterWrong;
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsReadRecord, record, 0x04, {}, length);
    return Tovi3Exchange(std::move(apdu), length, Tovi3Reply::Data, out, length, nullptr, context);
}

Tovi3Status Tovi3ApduUpdateRecord(uint8_t record, const uint8_t* data, uint16_t length,
                                  Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (length > kTovi3MaxData || (data == nullptr && length != 0)) return kTovi3ParameterWrong;
    auto apdu =
        Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsUpdateRecord, record, 0x04, {data, length}, 0);
    return Tovi3Exchange(std::move(apdu), 0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduVerify(const uint8_t* pin, uint8_t length, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (pin == nullptr && length != 0) return kTovi3ParameterWrong;
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsVerify, 0x00, kTovi3PinKeyReference,
                                {pin, length}, 0);
    return Tovi3Exchange(std::move(apdu), 0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduChangeReference(bool proprietary, std::span<const uint8_t> oldValue,
                                     std::span<const uint8_t> newValue, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (oldValue.size() + newValue.size() + 4 > 0xFF) return kTovi3ParameterWrong;
    std::vector<uint8_t> data = pinFields(oldValue, &newValue);
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, proprietary), kInsChangeReference, 0x00,
                                kTovi3PinKeyReference, data, 0);
    platform::wipeAndClear(data);
    return Tovi3Exchange(std::move(apdu), 0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduResetRetryCounter(std::span<const uint8_t> puk, const std::span<const uint8_t>* newPin,
                                       Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (puk.size() + (newPin != nullptr ? newPin->size() + 2 : 0) + 2 > 0xFF) return kTovi3ParameterWrong;
    std::vector<uint8_t> data = pinFields(puk, newPin);
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsResetRetryCounter,
                                newPin != nullptr ? 0x00 : 0x01, kTovi3PinKeyReference, data, 0);
    platform::wipeAndClear(data);
    return Tovi3Exchange(std::move(apdu), 0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduMseSet(std::span<const uint8_t> templ, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (templ.size() < 2 || templ.size() > 0xFF) return kTovi3ParameterWrong;
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsMse, 0x01, templ[0], templ, 0);
    return Tovi3Exchange(std::move(apdu), 0, Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduPso(bool encipher, const uint8_t* in, uint16_t inLength, uint8_t* out, uint16_t expected,
                         Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (inLength > kTovi3MaxData || expected > kTovi3MaxData) return kTovi3ParameterWrong;
    if ((in == nullptr && inLength != 0) || (out == nullptr && expected != 0)) return kTovi3ParameterWrong;
    const uint8_t p1 = encipher ? 0x84 : 0x80;
    const uint8_t p2 = encipher ? 0x80 : 0x84;
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsPso, p1, p2, {in, inLength}, expected);
    return Tovi3Exchange(std::move(apdu), expected, Tovi3Reply::Data, out, expected, nullptr, context);
}

Tovi3Status Tovi3ApduGetChallenge(uint8_t length, uint8_t* out, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (out == nullptr && length != 0) return kTovi3ParameterWrong;
    auto send = [&](size_t* got) {
        return Tovi3Exchange(
            Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsGetChallenge, 0, 0, {}, length), length,
            Tovi3Reply::Data, out, length, got, context);
    };
    size_t got = 0;
    Tovi3Status st = send(&got);
    if (st == kSwNeedEntropy) {
        // The token's own entropy ran low: feed it from the system's source and ask once more.
        uint8_t fresh[kEntropyLength];
        const bool drawn = Tovi3EntropyRefill() && Tovi3GenRandom(fresh, kEntropyLength) != 0;
        const Tovi3Status fed = drawn ? Tovi3ApduEntropy(fresh, context) : kTovi3EntropyRefillFailed;
        OPENSSL_cleanse(fresh, sizeof fresh);
        if (fed != kSwSuccess) return kTovi3EntropyRefillFailed;
        st = send(&got);
    }
    if (st == kSwSuccess && length == 8 && got == 8) {
        std::unique_lock<std::mutex> channels = Tovi3LockChannels(context);
        if (Tovi3ChannelState* ch = Tovi3ChannelOf(context)) std::memcpy(ch->cardChallenge, out, 8);
    }
    return st;
}

Tovi3Status Tovi3ApduExternalAuthenticate(uint8_t algorithm, uint8_t keyReference, const uint8_t* block64,
                                          uint8_t* out, size_t* outLength, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (block64 == nullptr || out == nullptr) return kTovi3ParameterWrong;
    auto apdu = Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsExternalAuthenticate, algorithm,
                                keyReference, {block64, 64}, 64);
    return Tovi3Exchange(std::move(apdu), 64, Tovi3Reply::Data, out, 64, outLength, context);
}

Tovi3Status Tovi3ApduMseSmMode(uint8_t p1, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    return Tovi3Exchange(Tovi3EncodeApdu(Tovi3ContextClass(context, false), kInsMse, p1, 0x00, {}, 0), 0,
                         Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduManageChannelOpen(Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    uint8_t channel = 0;
    size_t got = 0;
    Tovi3Status st = Tovi3Exchange({0x00, kInsManageChannel, 0x00, 0x00, 0x01}, 1, Tovi3Reply::Data, &channel,
                                   1, &got, context, true);
    if (st >= 4096 && st < 4096 + 256) return st;
    // The channel is taken from a three-byte answer whatever its status word.
    if (got == 1) {
        if (Tovi3Status rec = Tovi3RecordChannelOpened(context, channel); rec != 0) return rec;
    }
    return st;
}

Tovi3Status Tovi3ApduManageChannelClose(uint8_t channel, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    Tovi3Status st = Tovi3Exchange({0x00, kInsManageChannel, 0x80, channel}, 0, Tovi3Reply::Data, nullptr, 0,
                                   nullptr, context, true);
    if (st == kSwSuccess && channel != 0) Tovi3RecordChannelClosed(context, channel);
    return st;
}

Tovi3Status Tovi3ApduGetSerial(uint8_t* out, size_t capacity, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (out == nullptr || capacity < 8) return kTovi3ParameterWrong;
    uint8_t serial[8] = {};
    size_t got = 0;
    Tovi3Status st =
        Tovi3Exchange(Tovi3EncodeApdu(Tovi3ContextClass(context, true), kInsGetSerial, 0, 0, {}, 8), 8,
                      Tovi3Reply::Data, serial, sizeof serial, &got, context);
    if (st == kSwSuccess) {
        std::memcpy(out, serial, 8);
        if (Tovi3DeviceSlot* s = Tovi3Slot(context->slotIndex.load())) std::memcpy(s->serial, serial, 8);
    }
    return st;
}

Tovi3Status Tovi3ApduListFiles(uint16_t count, uint8_t* out, size_t* outLength, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (out == nullptr || count == 0) return kTovi3ParameterWrong;
    const size_t le = 2u * count;
    return Tovi3Exchange(Tovi3EncodeApdu(Tovi3ContextClass(context, true), kInsListFiles, 0, 0, {}, le), le,
                         Tovi3Reply::Data, out, le, outLength, context);
}

Tovi3Status Tovi3ApduSetLabel(const uint8_t* label, uint8_t length, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (length > 16 || (label == nullptr && length != 0)) return kTovi3ParameterWrong;
    return Tovi3Exchange(
        Tovi3EncodeApdu(Tovi3ContextClass(context, true), kInsSetLabel, 0, 0, {label, length}, 0), 0,
        Tovi3Reply::StatusOnly, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3ApduEntropy(const uint8_t* bytes255, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    if (bytes255 == nullptr) return kTovi3ParameterWrong;
    return Tovi3Exchange(
        Tovi3EncodeApdu(Tovi3ContextClass(context, true), kInsEntropy, 0, 0, {bytes255, kEntropyLength}, 0),
        0, Tovi3Reply::Data, nullptr, 0, nullptr, context);
}

Tovi3Status Tovi3LayoutTest(bool* shortLayout, Tovi3Context* context) {
    if (Tovi3Status st = ready(context); st != 0) return st;
    std::vector<uint8_t> path;
    Tovi3LevelPath(1, false, 0, path);
    Tovi3Status st = Tovi3ApduSelectPath(path, context);
    if (!Tovi3SwMoreInfo(st)) return st;
    std::vector<uint8_t> ids(2u * kListFilesCount);
    size_t got = 0;
    st = Tovi3ApduListFiles(kListFilesCount, ids.data(), &got, context);
    if (st != kSwSuccess) return st;
    bool found = false;
    for (size_t i = 0; i + 1 < got && i / 2 < 256; i += 2) {
        const uint16_t id = static_cast<uint16_t>(ids[i] << 8 | ids[i + 1]);
        if (id == 0) break;
        if (id == kShortLayoutMarker) {
            found = true;
            break;
        }
    }
    *shortLayout = found;
    return kSwSuccess;
}

}  // namespace corvan::token
