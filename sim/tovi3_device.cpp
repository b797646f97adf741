#include "sim/tovi3_device.h"

#include <algorithm>
#include <utility>

#include "platform/byte_order.h"
#include "sim/token_simulator.h"

namespace corvan::sim {

namespace {

constexpr uint8_t kTokenCommand = 0xF0;
constexpr uint8_t kProbe = 0x06;
constexpr size_t kHeader = 9;  // report id, command, frame, frames, length, session

std::vector<uint8_t> sw(uint16_t status) {
    return {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
}

}  // namespace

Tovi3SimDevice::Tovi3SimDevice(size_t inputLength, size_t outputLength, const Tovi3CardProfile& profile)
    : in_(inputLength), out_(outputLength), card_(profile) {}

void Tovi3SimDevice::onOutputReport(std::span<const uint8_t> r, std::vector<std::vector<uint8_t>>& inputs) {
    if (r.size() != out_ || out_ < kHeader + 2) return;
    const uint8_t command = r[1];
    if (command != kTokenCommand && command != kProbe) return;
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < out_; ++i) sum += r[i];
    if (command == kProbe) sum += 1;
    if (static_cast<uint8_t>(sum) != r[out_ - 1]) {
        ++counters_[kChecksumErrors];
        if (command == kTokenCommand) resetMessage();
        return;
    }
    const uint8_t frame = r[2], frames = r[3], length = r[4];
    const uint32_t session = platform::loadLe32(&r[5]);
    const size_t room = out_ - kHeader - 1;
    if (command == kProbe) {
        if (std::chrono::steady_clock::now() < busyUntil_) {
            ++counters_[kProbesUnanswered];
            return;
        }
        // Echo the probe report in place; byte 1 says "no error".
        std::vector<uint8_t> echo(in_, 0);
        std::copy_n(r.begin(), std::min(in_, out_), echo.begin());
        echo[1] = 0;
        inputs.push_back(std::move(echo));
        ++counters_[kProbesEchoed];
        return;
    }
    if (frame == 0 || frames == 0 || frame > frames || length > room) {
        ++counters_[kFramingErrors];
        resetMessage();
        return;
    }
    if (frame == 1) {
        if (inMessage_) ++counters_[session == session_ ? kFramingErrors : kSessionMixes];
        resetMessage();
        inMessage_ = true;
        session_ = session;
        frames_ = frames;
        nextFrame_ = 1;
    } else if (!inMessage_ || session != session_) {
        ++counters_[inMessage_ ? kSessionMixes : kFramingErrors];
        resetMessage();
        return;
    }
    if (frame != nextFrame_ || frames != frames_) {
        ++counters_[kFramingErrors];
        resetMessage();
        return;
    }
    // Every frame but the last is full; the last holds less than a full frame.
    const bool last = frame == frames;
    if ((!last && length != room) || (last && length == room)) {
        ++counters_[kFramingErrors];
        resetMessage();
        return;
    }
    for (size_t i = kHeader + length; i + 1 < out_; ++i) {
        if (r[i] != 0) {  // zero fill after the payload
            ++counters_[kFramingErrors];
            resetMessage();
            return;
        }
    }
    message_.insert(message_.end(), r.begin() + kHeader,
                    r.begin() + static_cast<ptrdiff_t>(kHeader + length));
    ++nextFrame_;
    if (!last) return;
    std::vector<uint8_t> apdu = std::move(message_);
    resetMessage();
    if (apdu.empty()) {
        ++counters_[kFramingErrors];
        return;
    }
    lastCommand_ = apdu;
    ++counters_[kCommandsDone];
    answer(session, respond(apdu), inputs);
    if (answerDelayMs_ != 0) {
        pendingDelayMs_ = static_cast<int>(answerDelayMs_);
        busyUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerDelayMs_);
    }
}

void Tovi3SimDevice::answer(uint32_t session, const std::vector<uint8_t>& response,
                            std::vector<std::vector<uint8_t>>& inputs) {
    const uint32_t d = declaredLength_ != 0 ? declaredLength_ : static_cast<uint32_t>(response.size());
    std::vector<uint8_t> body(2 + response.size());
    body[0] = static_cast<uint8_t>(d);
    body[1] = static_cast<uint8_t>(d >> 8);
    std::copy(response.begin(), response.end(), body.begin() + 2);
    const size_t chunk = in_ - 5;
    for (size_t off = 0; off < body.size(); off += chunk) {
        if (foreignReports_) {
            // What another host's exchange with the same token would put in our queue.
            std::vector<uint8_t> foreign(in_, 0xA5);
            foreign[0] = 0;
            platform::storeLe32(&foreign[1], ~session);
            inputs.push_back(std::move(foreign));
        }
        std::vector<uint8_t> rep(in_, 0);
        platform::storeLe32(&rep[1], session);
        std::copy_n(body.begin() + static_cast<ptrdiff_t>(off), std::min(chunk, body.size() - off),
                    rep.begin() + 5);
        inputs.push_back(std::move(rep));
    }
}

std::vector<uint8_t> Tovi3SimDevice::respond(std::span<const uint8_t> a) {
    // The simulator's own test commands: plain, proprietary class on the basic channel.
    if (a.size() >= 4 && a[0] == 0x80 &&
        (a[1] == kSimInsEcho || a[1] == kSimInsSized || a[1] == kSimInsEnter || a[1] == kSimInsLeave)) {
        const uint8_t ins = a[1], p1 = a[2], p2 = a[3];
        std::span<const uint8_t> data;
        if (a.size() > 5) {
            const size_t lc = a[4];
            if (a.size() < 5 + lc) return sw(0x6700);
            data = a.subspan(5, lc);
        }
        switch (ins) {
            case kSimInsEcho: {
                std::vector<uint8_t> out(data.begin(), data.end());
                out.push_back(0x90);
                out.push_back(0x00);
                return out;
            }
            case kSimInsSized: {
                std::vector<uint8_t> out((static_cast<size_t>(p1) << 8) | p2);
                for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
                out.push_back(0x90);
                out.push_back(0x00);
                return out;
            }
            case kSimInsEnter: {
                std::vector<uint8_t> tag(data.begin(), data.end());
                if (insideTag_ && *insideTag_ != tag) ++counters_[kOverlaps];
                insideTag_ = tag;
                return sw(0x9000);
            }
            default: {
                std::vector<uint8_t> tag(data.begin(), data.end());
                if (insideTag_ && *insideTag_ == tag) insideTag_.reset();
                return sw(0x9000);
            }
        }
    }
    return card_.respond(a);
}

bool Tovi3SimDevice::control(uint8_t option, uint32_t value) {
    switch (option) {
        case kOptForeignReports:
            foreignReports_ = value != 0;
            return true;
        case kOptDropChannels:
            card_.dropChannels();
            return true;
        case kOptDeclaredLength:
            declaredLength_ = value;
            return true;
        case kOptRequireSm:
            card_.setRequireSm(value != 0);
            return true;
        case kOptEntropyLow:
            card_.setEntropyLow(value != 0);
            return true;
        case kOptTamperResponse:
            card_.tamperNextResponse();
            return true;
        case kOptAnswerDelay:
            answerDelayMs_ = value;
            return true;
        default:
            return false;
    }
}

int Tovi3SimDevice::takeAnswerDelayMs() { return std::exchange(pendingDelayMs_, 0); }

std::vector<uint32_t> Tovi3SimDevice::counters() const {
    std::vector<uint32_t> out(counters_.begin(), counters_.end());
    out[kWrappedAccepted] = card_.wrappedAccepted();
    out[kWrappedRefused] = card_.wrappedRefused();
    out[kPlainRefused] = card_.plainRefused();
    return out;
}

std::unique_ptr<SimDevice> makeDeviceModel(const DeviceSpec& spec) {
    if (spec.model != "tovi3") return nullptr;
    // Frames need the header, at least one payload byte and the check byte;
    // answers need the session and at least one byte.
    if (spec.outputLength < kHeader + 2 || spec.inputLength < 6) return nullptr;
    // The identity bytes: the serial alone, or a whole card profile.
    std::vector<uint8_t> identity = spec.serial;
    if (identity.size() < 8) identity.resize(8, 0);
    std::optional<Tovi3CardProfile> profile = Tovi3CardProfile::decode(identity);
    if (!profile) return nullptr;
    return std::make_unique<Tovi3SimDevice>(spec.inputLength, spec.outputLength, *profile);
}

}  // namespace corvan::sim
