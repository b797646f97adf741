// The Tovi2 token at the level of its 8-byte HID report payloads. It keeps
// the four transport keys SK1-SK4 in clear, a register area (the keys
// enciphered under the user and master PIN keys, the module state, the
// saved PIN and the module name), row memory (keyed, plain and free spaces
// on the new model; one keyed space of 1536 bytes on the old one) and the
// key-value slots. Protected commands go through the challenge exchange,
// the proof under SK1 and the answer under the command's answer key, whose
// 16-bit echo value must come back in the address block.
//
// Like a real token it refuses what does not fit a command: header bytes the
// command does not take (the user PIN command must carry its 0x80 flag), a
// transfer that is not one row or part of one (plain reads: a whole aligned
// row of 16), non-zero filler after the challenge, in the address block or
// in a data block, and command bytes of the other model. Refused reads
// answer the error marker, refused writes a status of 1.
//
// Its cipher is OpenSSL's AES; it shares no code with the host library.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace corvan::sim {

enum Tovi2Counter : size_t {
    kT2SimCommands,       // commands answered to the end
    kT2SimProofs,         // proofs accepted
    kT2SimProofFailures,  // proofs refused
    kT2SimFramingErrors,  // a report that does not fit the dialogue (a half block cut off, no header)
    kT2SimPinRejects,     // PIN keys refused
    kT2SimEchoErrors,     // an address block without the echo value
    kT2SimRowReads,       // protected rows read
    kT2SimRowWrites,      // protected rows written
    kT2SimLayoutErrors,   // refused: a transfer beyond one row, non-zero filler, a header byte the command does not take
    kT2SimCounterCount,
    // counters() then holds the 16 bytes of the peeked row, one per entry.
};

enum Tovi2Option : uint8_t {
    // value = space << 16 | address: the row that counters() appends.
    // Spaces: 0 keyed memory, 1 plain memory, 2 free memory, 3 registers,
    // 4 SetKV slot (address = slot), 5 SetKV16 slot.
    kT2SimOptPeek = 1,
    // Non-zero: the status answer of every challenge exchange carries this status.
    kT2SimOptChallengeStatus = 2,
};

// The identity bytes of a simulated Tovi2 token (DeviceSpec::serial): the
// 6-byte serial, the family's handshake constant, SK1-SK4, then the user
// PIN and the master PIN, each with a length byte in front.
struct Tovi2Identity {
    std::array<uint8_t, 6> serial{};
    std::array<uint8_t, 16> handshake{};
    std::array<std::array<uint8_t, 16>, 4> sk{};
    std::string userPin;
    std::string masterPin;
    std::vector<uint8_t> encode() const;
    static Tovi2Identity decode(std::span<const uint8_t> bytes);
};

class Tovi2SimDevice final : public SimDevice {
public:
    Tovi2SimDevice(size_t inputLength, size_t outputLength, bool newModel, const Tovi2Identity& identity);
    ~Tovi2SimDevice() override;

    void onOutputReport(std::span<const uint8_t> report, std::vector<std::vector<uint8_t>>& inputs) override;
    bool control(uint8_t option, uint32_t value) override;
    std::vector<uint32_t> counters() const override;
    // The last header, then the value byte of its challenge block when it had one.
    std::vector<uint8_t> lastCommand() const override { return lastCommand_; }

    static constexpr size_t kNewMemory = 8192;
    static constexpr size_t kOldMemory = 1536;
    static constexpr size_t kRegisters = 256;
    static constexpr size_t kSlots = 16;

private:
    using Block = std::array<uint8_t, 16>;
    enum class Stage { Idle, Challenge, Proof, Address, Data, Pin, Admin1, Admin2, AdminKey, Record, FreeData };

    void startCommand(const uint8_t header[8], std::vector<std::vector<uint8_t>>& inputs);
    void onBlock(const Block& b, std::vector<std::vector<uint8_t>>& inputs);
    void finish() {
        ++counters_[kT2SimCommands];
        stage_ = Stage::Idle;
    }
    void sendStatus(uint8_t status, std::vector<std::vector<uint8_t>>& inputs, const uint8_t* data6 = nullptr);
    void sendBlock(const Block& b, std::vector<std::vector<uint8_t>>& inputs);
    int answerKey(uint8_t command) const;  // -1: no protected command
    bool continuesAfterProof(uint8_t command) const;
    std::vector<uint8_t>* space(uint8_t command);
    Block enc(const Block& key, const Block& in) const;
    Block dec(const Block& key, const Block& in) const;
    Block pinKey(const std::string& pin) const;
    Block reg(size_t address) const;
    bool plainRowRequest();  // counts a layout error when not

    size_t in_;
    size_t out_;
    bool newModel_;
    std::array<uint8_t, 6> serial_;
    Block hc_{};
    std::array<Block, 4> sk_{};

    std::vector<uint8_t> keyed_;
    std::vector<uint8_t> plain_;
    std::vector<uint8_t> free_;
    std::vector<uint8_t> registers_;
    std::array<Block, kSlots> kv_{};
    std::array<Block, kSlots> kv16_{};  // the old model keeps these in kv_[8..15]

    std::array<uint32_t, kT2SimCounterCount> counters_{};
    std::vector<uint8_t> lastCommand_;
    uint32_t peek_ = 0;
    uint8_t challengeStatus_ = 0;

    // The command in progress.
    Stage stage_ = Stage::Idle;
    uint8_t command_ = 0;
    uint16_t headerAddress_ = 0;
    uint8_t headerValue_ = 0;
    uint8_t value_ = 0;
    std::array<uint8_t, 6> challenge_{};
    Block x_{};
    uint16_t echo_ = 0x5A00;
    uint16_t address_ = 0;
    uint8_t length_ = 0;
    int adminKeys_ = 0;
    std::vector<uint8_t> pending_;  // the first half of a block
};

}  // namespace corvan::sim

namespace corvan::sim {
struct DeviceSpec;
// The model of a "tovi2" device; null for other models or reports too short
// for an 8-byte payload.
std::unique_ptr<SimDevice> makeTovi2DeviceModel(const DeviceSpec& spec);
}  // namespace corvan::sim
