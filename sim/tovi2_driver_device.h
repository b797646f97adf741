// The Tovi2 token as its kernel-mode driver presents it: a device object
// that takes one control call (code 4) per command, the command byte first.
// It checks each request's exact length and its zero filler, recovers the
// host's nonce from the command token, refuses a nonce it has seen before
// and an authentication block that is not the command's key, and
// enciphers its answers under the command key. Errors come back as Windows
// error numbers.
//
// It keeps the four transport keys in clear, the user and master PIN, the
// key-value slots and four memory spaces: keyed (stored under the caller's
// key, so that another key reads other bytes), plain, free, and the space
// of the clear-key write and read. Its cipher is OpenSSL's AES; it shares
// no code with the host library.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace corvan::sim {

enum Tovi2DriverCounter : size_t {
    kT2DrvCommands,      // commands answered with success
    kT2DrvAuthFailures,  // a command token or authentication block the token refused
    kT2DrvReplays,       // a nonce seen before
    kT2DrvPinRejects,    // PINs refused
    kT2DrvLayoutErrors,  // a request of the wrong length or with non-zero filler
    kT2DrvPresenceTests,
    kT2DrvCounterCount,
};

enum Tovi2DriverOption : uint8_t {
    // Non-zero: the presence test answers this error number.
    kT2DrvOptPresenceError = 1,
};

// The identity bytes of a simulated driver token (DeviceSpec::serial): the
// 6-byte serial, the family's driver key, SK1-SK4, then the user PIN and
// the master PIN, each with a length byte in front.
struct Tovi2DriverIdentity {
    std::array<uint8_t, 6> serial{};
    std::array<uint8_t, 16> driverKey{};
    std::array<std::array<uint8_t, 16>, 4> sk{};
    std::string userPin;
    std::string masterPin;
    std::vector<uint8_t> encode() const;
    static Tovi2DriverIdentity decode(std::span<const uint8_t> bytes);
};

class Tovi2DriverSimDevice final : public SimDevice {
public:
    explicit Tovi2DriverSimDevice(const Tovi2DriverIdentity& identity);
    ~Tovi2DriverSimDevice() override;

    void onOutputReport(std::span<const uint8_t>, std::vector<std::vector<uint8_t>>&) override {}
    bool control(uint8_t option, uint32_t value) override;
    std::vector<uint32_t> counters() const override;
    // The last request as it came, all its bytes.
    std::vector<uint8_t> lastCommand() const override { return last_; }
    bool isDriverDevice() const override { return true; }
    uint32_t ioControl(uint32_t code, std::span<const uint8_t> in, std::vector<uint8_t>& out,
                       size_t outRoom) override;

    static constexpr size_t kSpaceSize = 8192;
    static constexpr uint32_t kKvSlots = 8;
    static constexpr uint32_t kKv16Slots = 8;
    static constexpr size_t kNonceMemory = 1024;

private:
    using Block = std::array<uint8_t, 16>;
    uint32_t command(std::span<const uint8_t> in, std::vector<uint8_t>& out, size_t outRoom);
    // Opens a protected command: checks the token and the authentication
    // block (SK index `which`) and gives the command key.
    uint32_t openProtected(std::span<const uint8_t> in, int which, Block& ck);
    bool freshNonce(const Block& n);
    uint32_t verifyPin(std::span<const uint8_t> in, const std::string& pin, int keys,
                       std::vector<uint8_t>& out, size_t outRoom);
    void keyedStream(const Block& key, uint32_t address, uint8_t* data, size_t n) const;

    std::array<uint8_t, 6> serial_;
    Block b_{};
    std::array<Block, 4> sk_{};
    std::string userPin_;
    std::string masterPin_;
    std::vector<uint8_t> keyed_, plain_, free_, clearKey_;
    std::array<Block, kKvSlots> kv_{};
    std::array<Block, kKv16Slots> kv16_{};
    uint8_t state_ = 0;
    std::deque<Block> seen_;
    std::array<uint32_t, kT2DrvCounterCount> counters_{};
    std::vector<uint8_t> last_;
    uint32_t presenceError_ = 0;
};

struct DeviceSpec;
// The model of a "tovi2drv" device.
std::unique_ptr<SimDevice> makeTovi2DriverModel(const DeviceSpec& spec);

}  // namespace corvan::sim
