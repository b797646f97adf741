// The Tovi3 token at the level of HID report frames. It reassembles the
// host's command frames (checking the command byte, frame numbers and
// counts, payload lengths, the check byte and the session number), answers
// each complete command with the 16-bit length, the response and its status
// word spread over as many input reports as needed, each marked with the
// command's session number, and echoes the liveness probe in place.
//
// The commands themselves go to the simulated chip (sim/tovi3_card.h); a
// few test commands of the simulator are answered here (echo, an answer of
// a chosen size, and enter/leave markers that count overlapping command
// sequences).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/sim_device.h"
#include "sim/tovi3_card.h"

namespace corvan::sim {

// Test commands of the simulator (proprietary class 0x80).
constexpr uint8_t kSimInsEcho = 0xEE;   // answers its data and 9000
constexpr uint8_t kSimInsSized = 0xEF;  // answers P1P2 bytes (i mod 256) and 9000
constexpr uint8_t kSimInsEnter = 0xE0;  // data: a tag; counts an overlap when another tag is inside
constexpr uint8_t kSimInsLeave = 0xE1;  // data: the tag that leaves

enum Tovi3Counter : size_t {
    kCommandsDone,
    kProbesEchoed,
    kChecksumErrors,
    kFramingErrors,    // bad frame number, count or payload length
    kSessionMixes,     // a frame of another session in the middle of a message
    kOverlaps,         // an enter marker while another tag was inside
    kWrappedAccepted,  // secure-messaging commands the card accepted
    kWrappedRefused,   // secure-messaging commands refused (CRC, padding, counter)
    kPlainRefused,     // data or PIN commands refused for coming without secure messaging
    kProbesUnanswered, // probes that came while the token was busy with a slow answer
    kCounterCount,
};

enum Tovi3Option : uint8_t {
    kOptForeignReports = 1,  // 1: put a report of a foreign session before every answer report
    kOptDropChannels = 2,    // closes every logical channel, as a token reset would
    kOptDeclaredLength = 3,  // non-zero: the answer's length prefix claims this many bytes
    kOptRequireSm = 4,       // 0: the card also takes data and PIN commands without secure messaging
    kOptEntropyLow = 5,      // 1: GET CHALLENGE answers 6F02 until an ENTROPY command arrives
    kOptTamperResponse = 6,  // flips a bit in the next wrapped response
    kOptAnswerDelay = 7,     // ms each command's answer takes; probes meanwhile go unanswered
};

class Tovi3SimDevice final : public SimDevice {
public:
    Tovi3SimDevice(size_t inputLength, size_t outputLength, const Tovi3CardProfile& profile);

    void onOutputReport(std::span<const uint8_t> report, std::vector<std::vector<uint8_t>>& inputs) override;
    bool control(uint8_t option, uint32_t value) override;
    int takeAnswerDelayMs() override;
    std::vector<uint32_t> counters() const override;
    std::vector<uint8_t> lastCommand() const override { return lastCommand_; }

    // The response APDU (data, SW1, SW2) to one command APDU.
    std::vector<uint8_t> respond(std::span<const uint8_t> apdu);

    Tovi3Card& card() { return card_; }

private:
    void answer(uint32_t session, const std::vector<uint8_t>& response,
                std::vector<std::vector<uint8_t>>& inputs);
    void resetMessage() {
        inMessage_ = false;
        message_.clear();
    }

    size_t in_;
    size_t out_;
    Tovi3Card card_;
    std::array<uint32_t, kCounterCount> counters_{};
    std::vector<uint8_t> lastCommand_;

    bool inMessage_ = false;
    uint32_t session_ = 0;
    uint8_t frames_ = 0;
    uint8_t nextFrame_ = 0;
    std::vector<uint8_t> message_;

    std::optional<std::vector<uint8_t>> insideTag_;
    bool foreignReports_ = false;
    uint32_t declaredLength_ = 0;
    uint32_t answerDelayMs_ = 0;
    int pendingDelayMs_ = 0;
    std::chrono::steady_clock::time_point busyUntil_{};
};

}  // namespace corvan::sim
