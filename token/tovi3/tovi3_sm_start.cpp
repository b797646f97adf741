#include "token/tovi3/tovi3_sm_start.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "crypto/grandom.h"
#include "platform/byte_order.h"
#include "token/tovi3/tovi3_apdu.h"
#include "token/tovi3/tovi3_settings.h"
#include "token/tovi3/tovi3_sm.h"

namespace corvan::token {

namespace {

// The host's high-resolution counter.
uint64_t performanceCounter() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

Tovi3Status Tovi3SetSmMode(uint8_t mode, Tovi3Context* context) {
    if (mode != kTovi3SmOff && mode != kTovi3SmCommands && mode != kTovi3SmResponses &&
        mode != kTovi3SmBoth) {
        return kTovi3InvalidCase;
    }
    Tovi3Status st = Tovi3ApduMseSmMode(static_cast<uint8_t>(mode | 0x01), context);
    if (st != kSwSuccess) return st;
    const uint8_t bits = context->channel.load() < 4 ? 0x08 : 0x20;
    context->commandSmBits = (mode & kTovi3SmCommands) ? bits : 0;
    context->responsesProtected = (mode & kTovi3SmResponses) ? 1 : 0;
    return st;
}

Tovi3Status Tovi3StopSecureMessaging(Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (context->commandSmBits.load() == 0) return kTovi3SmIsStopped;
    Tovi3Status st = Tovi3SetSmMode(kTovi3SmOff, context);
    return st == kSwSuccess ? kTovi3Ok : st;
}

Tovi3Status Tovi3MutualAuthenticate(const uint8_t* key, uint16_t keyLength, uint8_t keyReference,
                                    uint8_t algorithm, Tovi3Context* context) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (key == nullptr) return kTovi3ParameterWrong;
    const size_t need = Tovi3SmKeyLength(algorithm);
    if (need == 0) return kTovi3InvalidCase;
    if (keyLength != need) return kTovi3WrongKeyLength;
    const Tovi3Settings settings = Tovi3GetSettings();
    if (!settings.identification) return kTovi3ParameterWrong;
    Tovi3ChannelState* state = Tovi3ChannelOf(context);
    Tovi3DeviceSlot* slot = Tovi3Slot(context->slotIndex.load());
    if (state == nullptr || slot == nullptr) return kTovi3ModuleIsNotOpen;

    // Host random bytes in 0-127, the range the token has always been given.
    uint8_t hostRandom[32];
    if (!crypto::GRandomGenerator::tryGenerate(hostRandom, sizeof hostRandom)) return kTovi3CatastrophicFailure;
    for (uint8_t& b : hostRandom) b &= 0x7F;
    uint8_t block[64];
    {
        std::lock_guard<std::mutex> channels(slot->channelsMutex);
        state->algorithmId = algorithm;
        std::memcpy(state->hostRandom, hostRandom, 32);
        const uint64_t now = performanceCounter();
        for (int i = 0; i < 8; ++i) state->hostTime[i] = static_cast<uint8_t>(now >> (8 * i));

        std::memcpy(block, state->hostTime, 8);
        std::memcpy(block + 8, settings.identification->data(), 8);
        std::memcpy(block + 16, state->cardChallenge, 8);
        std::memcpy(block + 24, slot->serial, 8);
        std::memcpy(block + 32, hostRandom, 32);
    }
    Tovi3Status st = Tovi3SmCipher(algorithm, true, key, block, sizeof block);
    if (st != 0) {
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(hostRandom, sizeof hostRandom);
        return st;
    }
    uint8_t answer[64] = {};
    size_t got = 0;
    st = Tovi3ApduExternalAuthenticate(algorithm, keyReference, block, answer, &got, context);
    OPENSSL_cleanse(block, sizeof block);
    if (st >= 4096 && st < 4096 + 256) {
        OPENSSL_cleanse(hostRandom, sizeof hostRandom);
        return st;
    }
    if (got == 0) {  // a status word alone: nothing changes
        OPENSSL_cleanse(hostRandom, sizeof hostRandom);
        return st;
    }
    Tovi3Status result = st;
    std::lock_guard<std::mutex> channels(slot->channelsMutex);
    if (got < sizeof answer || Tovi3SmCipher(algorithm, false, key, answer, sizeof answer) != 0 ||
        CRYPTO_memcmp(answer + 16, state->hostTime, 8) != 0 ||
        CRYPTO_memcmp(answer + 24, settings.identification->data(), 8) != 0) {
        result = kTovi3MutualAuthFailed;
    } else {
        for (int i = 0; i < 32; ++i)
            state->sharedSecret[i] = static_cast<uint8_t>(answer[32 + i] ^ hostRandom[i]);
        for (int i = 1; i <= 8; ++i) {
            uint8_t input[33];
            std::memcpy(input, state->sharedSecret, 32);
            input[32] = static_cast<uint8_t>(i);
            unsigned int mdLen = 0;
            if (EVP_Digest(input, sizeof input, state->sessionKeys + 16 * (i - 1), &mdLen, EVP_md5(),
                           nullptr) != 1) {
                result = kTovi3CatastrophicFailure;
            }
            OPENSSL_cleanse(input, sizeof input);
        }
        state->sendCounter = platform::loadLe32(state->cardChallenge + 4) ^ platform::loadLe32(state->hostTime + 4);
    }
    OPENSSL_cleanse(answer, sizeof answer);
    OPENSSL_cleanse(hostRandom, sizeof hostRandom);
    return result;
}

Tovi3Status Tovi3StartSecureMessaging(uint32_t level, const uint8_t* key, uint16_t keyLength,
                                      uint8_t algorithm, Tovi3Context* context, uint32_t /*libraryWord*/) {
    if (Tovi3Status st = Tovi3CheckContext(context, true); st != 0) return st;
    if (key == nullptr || keyLength == 0 || algorithm == 0) return kTovi3ParameterWrong;
    if (Tovi3Status st = Tovi3LockToken(context); st != 0) return st;
    auto done = [&](Tovi3Status st) {
        Tovi3UnlockToken(context);
        return st;
    };
    if (context->commandSmBits.load() != 0) Tovi3StopSecureMessaging(context);
    uint8_t challenge[8];
    Tovi3Status st = Tovi3ApduGetChallenge(8, challenge, context);
    if (st != kSwSuccess) return done(st);
    uint8_t serial[8];
    st = Tovi3ApduGetSerial(serial, sizeof serial, context);
    if (st != kSwSuccess) return done(st);
    Tovi3DeviceSlot* slot = Tovi3Slot(context->slotIndex.load());
    std::vector<uint8_t> path;
    st = Tovi3LevelPath(level, slot != nullptr && slot->shortLayout != 0, kTovi3SmKeyFile, path);
    if (st != 0) return done(st);
    st = Tovi3ApduSelectPath(path, context);
    if (!Tovi3SwMoreInfo(st)) return done(st);
    st = Tovi3MutualAuthenticate(key, keyLength, kTovi3PinKeyReference, algorithm, context);
    if (st != kSwSuccess) return done(st);
    st = Tovi3SetSmMode(kTovi3SmBoth, context);
    return done(st == kSwSuccess ? kTovi3Ok : st);
}

}  // namespace corvan::token
