// Token policy files: the module policies kept in a hardware token's memory.
// Each of the two lists (0 server policies, 1 user policies) is kept as one
// file per ApplyTime (1 attached, 2 authenticated); each file is a policy
// envelope of at most five records in a 1409-byte area:
//
//   list 0, ApplyTime 1: id 4608, free memory       (ReadFreeMemory / WriteFreeMemory)
//   list 0, ApplyTime 2: id 5150, protected memory  (ReadMemory / WriteMemory)
//   list 1, ApplyTime 1: id 6017, free memory
//   list 1, ApplyTime 2: id 6622, protected memory
//
// What an area holds decides how it reads:
//   - blank (its first 16 bytes all 0x00 or all 0xFF: never written, or
//     erased): an empty list. A Tovi2 token reads its protected memory
//     (the ApplyTime-2 files) through a key stream, so there an area never
//     written reads as that stream: data with no trace of the envelope's
//     magic (fewer than 4 of its 8 bytes in place) is blank too;
//   - an envelope whose stored total is 272 * n + 48 for n from 0 to 5: its
//     records, once the envelope opens (48 is a sealed empty list);
//   - anything else (data without the envelope's magic, a total that no
//     list of records has): a failed read, never an empty list, so that a
//     caller does not save over data it could not read.
//
// Reading keeps only records whose ends pass their check (user "Me", a
// usable host, a usable range or subnet, or any network); a number in a host,
// range or subnet text that does not read makes the whole read fail, and so
// does a memory operation the module does not answer with success.
//
// Writing checks every record with the same rules first and refuses the
// whole file, naming the first record the reader would drop or fail on
// (lastError), so that what is written always reads back.
//
// A User Security File has no policy areas: on one, reads give an empty list
// and writes fail, without touching the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "policy/policy_public_struct.h"
#include "token/login_type.h"

namespace corvan::policy {

class TokenPolicyDb {
public:
    static constexpr std::uint32_t kMaxRecords = 5;
    static constexpr std::uint32_t kCapacity = 1409;

    // login may be null (every read and write then fails); it is not owned.
    // The envelope password comes from the settings unless given.
    explicit TokenPolicyDb(token::LoginType* login);
    TokenPolicyDb(token::LoginType* login, std::string_view envelopePassword);
    ~TokenPolicyDb();
    TokenPolicyDb(const TokenPolicyDb&) = delete;
    TokenPolicyDb& operator=(const TokenPolicyDb&) = delete;

    // Reads one file into out (emptied first). True on success; after a
    // failure out holds the records accepted before it, and the caller must
    // not take them for the whole file.
    bool readPolicies(std::uint16_t list, std::uint16_t applyTime, std::vector<PolicyPublicStruct>* out);

    // Replaces one file with the records. More than five records, a record
    // that would not read back (lastError names it), an unknown list or
    // ApplyTime, a missing login or a User Security File: false, and the
    // module is not touched.
    bool writePolicies(std::uint16_t list, std::uint16_t applyTime, const std::vector<PolicyPublicStruct>& records);

    // Why the last write was refused or failed; empty after a success.
    const std::string& lastError() const { return lastError_; }

    // Empty when the reader keeps the record as it is; otherwise a text that
    // names the end that it would drop the record for, or fail on.
    static std::string readBackFault(const PolicyPublicStruct& record);
    // "record <position> (ID <id>, \"<name>\")": how faults name a record.
    static std::string describeRecord(std::size_t position, const PolicyPublicStruct& record);

    // 272 * n + 48.
    static std::uint32_t envelopeSize(std::uint32_t n);

    // The records of the last read.
    const std::vector<PolicyPublicStruct>& records() const { return records_; }

    // The end checks.
    enum class EndCheck { kValid, kInvalid, kParseError };
    static EndCheck checkEndPoint(std::string_view text, std::uint16_t kind);
    static EndCheck checkRangeOrSubnet(std::string_view text);
    static bool isValidEndPoint(std::string_view text, std::uint16_t kind) {
        return checkEndPoint(text, kind) == EndCheck::kValid;
    }
    // An address with the first octet in the high byte: usable when the last
    // octet is not 255 and the first is not 0.
    static bool isUsableAddress(std::uint32_t address);

    // What the first 16 bytes of an area say.
    enum class AreaState {
        kBlank,       // never written or erased: an empty list
        kEnvelope,    // an envelope of a possible total
        kDamaged,     // data that is no envelope of records
        kUnreadable,  // the module did not answer the read
    };
    struct AreaProbe {
        AreaState state = AreaState::kUnreadable;
        std::uint32_t total = 0;  // the stored total of an envelope
    };
    // Whether 16 bytes are blank: all 0x00 or all 0xFF.
    static bool isBlankHead(const std::uint8_t* head16);
    // Whether a stored total is 272 * n + 48 for n from 0 to 5.
    static bool isPossibleTotal(std::uint32_t total);
    // Whether at least 4 of the 8 magic bytes are in place: an envelope,
    // damaged or not, and not the noise of a key stream.
    static bool hasTraceOfMagic(const std::uint8_t* head16);

    // The steps, exposed for the service's reader and for tests.
    AreaProbe probeArea(std::uint16_t list, std::uint16_t applyTime);
    // The stored total of an envelope; 0 for anything else.
    std::uint32_t probeLength(std::uint16_t list, std::uint16_t applyTime);
    // Reads and opens an envelope of the given total into records().
    bool readAndDecode(std::uint32_t length, std::uint16_t list, std::uint16_t applyTime);
    int readTokenFile(std::uint32_t length, std::uint8_t* buffer, std::uint16_t list,
                      std::uint16_t applyTime);
    // Appends the valid records of a payload; false on a number that does
    // not read (the records before it stay).
    bool parseRecords(const std::uint8_t* data, std::uint32_t length);
    bool writeEncoded(const std::uint8_t* buffer, std::uint32_t byteCount, std::uint16_t list,
                      std::uint16_t applyTime);
    // Seals n records into out (resized); the sealed length, 0 on failure.
    std::uint32_t encodeEnvelope(const std::uint8_t* records, std::uint32_t n,
                                 std::vector<std::uint8_t>& out);

private:
    bool isUserSecurityFile();
    // Whether the module reads this ApplyTime's areas through a key stream.
    bool readsThroughKeyStream(std::uint16_t applyTime);

    token::LoginType* login_;
    std::vector<PolicyPublicStruct> records_;
    std::string password_;
    std::string lastError_;
};

}  // namespace corvan::policy
