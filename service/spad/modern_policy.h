// Modern-policy conversion: the 272-byte PolicyPublicStruct records that the
// client writes, stores and sends become the engine's 212-byte
// EnginePolicyRecords, one per stage and action.
//
// One tunnel gives four records: for each stage (0 inbound, 1 outbound) the
// ends as written and exchanged, Apply where the local machine encrypts what
// it sends or decrypts what it receives, Forward otherwise. Traffic from the
// policy's source end to its destination end always uses SPI = TunnelID,
// the reverse traffic TunnelID + 1. A two-way TCP or UDP tunnel gives eight
// (a second tunnel with the port texts exchanged and SPIs + 2 and + 3). A
// firewall rule gives one to four outbound Forward or Reject records.
//
// Record addresses and ports are host-order numbers; RecordToNetworkOrder
// turns them round when the database takes a record. End texts hold the
// decimal of the address with the first octet most significant; the
// record's u32 address fields (VirtualIPValue, the two gateways) hold it in
// network byte order (policy/policy_public_struct.h) and are turned to
// host order here.
//
// Nothing is refused: a text that is no number reads as 0. The database
// checks what it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "policy/policy_public_struct.h"
#include "service/spad/engine_policy.h"

namespace corvan::service {

class Spad;

using policy::PolicyPublicStruct;

// Arguments of FillEngineRecord.
enum RecordDirection : uint32_t { kRecordInbound = 0, kRecordOutbound = 1 };
enum RecordAction : uint32_t { kRecordReject = 0, kRecordApply = 1, kRecordForward = 2 };
enum class Ends { AsWritten, Exchanged };

// ConvertModernPolicies modes: kStartupMode leaves out the policies that
// apply at login or with the module (ApplyTime 0 and 1); any other mode
// converts every enabled policy.
inline constexpr int kStartupMode = 0;

// Cuts count / 272 records from a buffer that begins with a 4-byte length
// word; `byteCount` is the length the caller announces. Never reads past
// the buffer: the records are those that lie whole in it.
std::vector<PolicyPublicStruct> ParsePolicyPublicStructs(std::span<const uint8_t> buffer, uint32_t byteCount);
// The same for records whose length word the caller has already read and
// checked (the mailbox's 1011 transfer): every whole record of `records`.
std::vector<PolicyPublicStruct> ParsePolicyPublicStructs(std::span<const uint8_t> records);

// Appends the records of every enabled policy. `localAddresses` are the
// engine's local IPv4 addresses in network byte order; they decide which end
// of a tunnel is this machine.
void ConvertModernPolicies(std::vector<EnginePolicyRecord>& out, int mode, std::vector<PolicyPublicStruct> policies,
                           std::span<const uint32_t> localAddresses);

// Builds one record and appends it. `crossPorts`: the second port
// orientation of a two-way firewall rule.
void FillEngineRecord(RecordDirection direction, RecordAction action, Ends ends, uint32_t spi,
                      std::vector<EnginePolicyRecord>& out, bool crossPorts, const PolicyPublicStruct& policy);

// Hands the records to the database in one AddPol call, prepending.
void AddPolicyRecords(Spad& spad, std::vector<EnginePolicyRecord> records);

// --- Text parsers (exposed for tests) ---------------------------------------

// An address text: a decimal number read as unsigned (leading blanks and
// '+' skipped, digits up to the first other character, saturating at
// 0xFFFFFFFF); no digits give 0. Cut to 21 characters.
uint32_t ParseAddressNumber(std::string_view text);

// An end's selector: a range "first-last" gives {first, last, range}; a
// subnet "address/prefix" gives {address, mask} (prefix 0 gives mask 0, a
// prefix above 32 reads as 32); a single address gives {address,
// 0xFFFFFFFF}. `range` says the text was a range; both words host order.
struct EndSelector {
    uint32_t address = 0;
    uint32_t maskOrLast = 0;
    bool range = false;
};
EndSelector ParseEndText(std::string_view text);

// A port text "p" or "low-high" (cut to 11 characters); empty or no number
// gives 0..0 (any).
struct PortRange {
    uint32_t low = 0;
    uint32_t high = 0;
};
PortRange ParsePortText(std::string_view text);

// The local-end test: true when this machine is the policy's source end.
bool LocalIsSourceEnd(const PolicyPublicStruct& policy, std::span<const uint32_t> localAddresses);

}  // namespace corvan::service
