// The simulated Tovi3 smart-card chip: an ISO 7816-4 file system in the
// full or the short layout, PIN objects with retry counters, key records,
// PSO encipher and decipher, logical channels, and the token side of secure
// messaging (mutual authentication, session keys, wrapped commands and
// responses).
//
// Its secure-messaging code is written here, on its own, from the protocol
// description; it shares nothing with the host library but the cipher
// primitives (OpenSSL, the Vesk2 block core), so that a mistake on one side
// shows up as a failing exchange instead of cancelling out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvan::sim {

// How a simulated token was personalised. Travels to the simulator in the
// device's identity bytes: the 8-byte serial alone gives the defaults below.
struct Tovi3CardProfile {
    std::array<uint8_t, 8> serial{};
    bool shortLayout = false;
    bool requireSm = true;  // data and PIN commands only under secure messaging
    std::array<uint8_t, 32> smKey{};
    std::array<uint8_t, 8> identification{};
    std::array<uint8_t, 8> factoryValue{};  // the deepest DF's PIN-change reference data
    std::string topPin = "0000";            // 3F01
    std::string pin1 = "1111";              // 3F01/3F02
    std::string masterPin = "87654321";     // 3F01/3F02/3F03
    std::string userPin = "1234";           // 5015
    std::string userPuk = "87654321";       // 5015, unblocks the user PIN

    Tovi3CardProfile();  // the simulator's issue values
    std::vector<uint8_t> encode() const;
    static std::optional<Tovi3CardProfile> decode(std::span<const uint8_t> bytes);
};

constexpr int kTovi3CardPinTries = 3;
constexpr size_t kTovi3CardFileSize = 8192;
constexpr size_t kTovi3CardKeyRecords = 8;

class Tovi3Card {
public:
    explicit Tovi3Card(const Tovi3CardProfile& profile);
    ~Tovi3Card();

    // The response APDU (data, SW1, SW2) to one command APDU.
    std::vector<uint8_t> respond(std::span<const uint8_t> apdu);

    // Test switches.
    void dropChannels();
    void setRequireSm(bool on) { profile_.requireSm = on; }
    void setEntropyLow(bool on) { entropyLow_ = on; }
    void tamperNextResponse() { tamper_ = true; }

    // Inspection for tests. Paths are file identifiers from the MF, high byte first.
    const std::vector<uint8_t>* fileData(std::span<const uint8_t> path) const;
    std::optional<std::vector<uint8_t>> keyRecord(std::span<const uint8_t> path, uint8_t record) const;
    std::optional<std::vector<uint8_t>> pinValue(std::span<const uint8_t> dfPath) const;
    std::optional<int> pinTries(std::span<const uint8_t> dfPath) const;
    const std::vector<uint8_t>& label() const { return label_; }
    // Wrapped commands accepted, and wrapped commands refused (bad CRC, padding or counter).
    uint32_t wrappedAccepted() const { return wrappedAccepted_; }
    uint32_t wrappedRefused() const { return wrappedRefused_; }
    uint32_t plainRefused() const { return plainRefused_; }
    // The plain form of the last wrapped command the card accepted.
    std::vector<uint8_t> lastUnwrappedCommand() const { return lastUnwrapped_; }

    // A response as the card protects it on a channel with `algorithm` and
    // `sessionKey` when its counter stands at `counter`: `inner` (data, SW1,
    // SW2) behind its CRC and the counter, padded, enciphered, then 90 00.
    // An empty result when the algorithm is not one the card knows.
    static std::vector<uint8_t> protectResponse(uint8_t algorithm, const std::array<uint8_t, 32>& sessionKey,
                                                uint32_t counter, const std::vector<uint8_t>& inner);

private:
    enum class Kind { Df, Binary, Record, PinObject, PinChange, SmKey, KeyFile };
    struct Pin {
        std::vector<uint8_t> value;
        std::vector<uint8_t> puk;
        int tries = kTovi3CardPinTries;
        int pukTries = kTovi3CardPinTries;
        bool limited = true;
    };
    struct Node {
        Kind kind = Kind::Df;
        std::vector<uint8_t> data;                        // transparent files
        std::map<uint8_t, std::vector<uint8_t>> records;  // record and key files
    };
    struct Session {
        bool open = false;
        std::vector<uint8_t> currentDf;              // path of the current DF (empty: MF)
        std::vector<uint8_t> currentEf;              // path of the current EF, or empty
        std::vector<uint8_t> fcp;                    // for GET RESPONSE
        std::vector<std::vector<uint8_t>> verified;  // DFs whose PIN was verified
        std::optional<std::array<uint8_t, 8>> challenge;
        bool authenticated = false;
        uint8_t algorithm = 0;
        std::array<uint8_t, 32> sessionKey{};
        uint32_t counter = 0;
        bool commandsProtected = false;
        bool responsesProtected = false;
        uint8_t seAlgorithm = 0, seKeyReference = 0;
        uint16_t seKeyFile = 0;
        std::vector<uint8_t> seIv;
    };

    std::vector<uint8_t> dispatch(Session& s, int channel, std::span<const uint8_t> apdu, bool wrapped);
    std::vector<uint8_t> unwrapCommand(Session& s, std::span<const uint8_t> apdu, bool& ok);
    std::vector<uint8_t> wrapResponse(Session& s, const std::vector<uint8_t>& inner);
    std::vector<uint8_t> select(Session& s, const std::vector<uint8_t>& path);
    std::vector<uint8_t> externalAuthenticate(Session& s, uint8_t algorithm, std::span<const uint8_t> data);
    std::vector<uint8_t> pso(Session& s, bool encipher, std::span<const uint8_t> data);
    Pin* pinOf(const std::vector<uint8_t>& dfPath);
    std::vector<uint8_t> fcpOf(const std::vector<uint8_t>& path, const Node& node) const;
    bool verifiedUser(const Session& s) const;
    static std::vector<uint8_t> parent(const std::vector<uint8_t>& path);

    Tovi3CardProfile profile_;
    std::map<std::vector<uint8_t>, Node> nodes_;  // by path from the MF (MF = empty)
    std::map<std::vector<uint8_t>, Pin> pins_;    // by DF path
    std::array<Session, 20> sessions_{};
    std::vector<uint8_t> label_;
    bool entropyLow_ = false;
    bool tamper_ = false;
    uint32_t wrappedAccepted_ = 0, wrappedRefused_ = 0, plainRefused_ = 0;
    std::vector<uint8_t> lastUnwrapped_;
};

}  // namespace corvan::sim
