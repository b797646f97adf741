#include "policy/token_policy_db.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "policy/decimal_text.h"
#include "policy/policy_envelope.h"
#include "policy/policy_settings.h"
#include "token/memory_map.h"

namespace corvan::policy {
namespace {

constexpr std::size_t kEndTextWidth = 21;

// The area of a (list, ApplyTime) pair; 0 for an unknown pair.
token::TokenMemoryId areaOf(std::uint16_t list, std::uint16_t applyTime) {
    if (applyTime == 1) {
        if (list == 0) return token::kMemPolicyList0Apply1;
        if (list == 1) return token::kMemPolicyList1Apply1;
    } else if (applyTime == 2) {
        if (list == 0) return token::kMemPolicyList0Apply2;
        if (list == 1) return token::kMemPolicyList1Apply2;
    }
    return 0;
}

}  // namespace

TokenPolicyDb::TokenPolicyDb(token::LoginType* login)
    : TokenPolicyDb(login, policySettings().envelopePassword()) {}

TokenPolicyDb::TokenPolicyDb(token::LoginType* login, std::string_view envelopePassword)
    : login_(login), password_(envelopePassword) {}

TokenPolicyDb::~TokenPolicyDb() {
    if (!password_.empty()) OPENSSL_cleanse(password_.data(), password_.size());
}

std::uint32_t TokenPolicyDb::envelopeSize(std::uint32_t n) {
    return std::uint32_t(kPolicyRecordSize) * n + 48;
}

bool TokenPolicyDb::isUserSecurityFile() {
    try {
        return login_ != nullptr && login_->GetType() == token::kKindUSF;
    } catch (...) {
        return false;
    }
}

bool TokenPolicyDb::isUsableAddress(std::uint32_t address) {
    return (address & 0xFFu) != 0xFFu && (address >> 24) != 0;
}

TokenPolicyDb::EndCheck TokenPolicyDb::checkRangeOrSubnet(std::string_view text) {
    text = text.substr(0, std::min(text.size(), kEndTextWidth));
    const std::size_t slash = text.find('/');
    const std::size_t dash = text.find('-');
    if (slash != std::string_view::npos) {
        const auto a = parseDecimalU32(text.substr(0, slash));
        const auto p = parseDecimalI32(text.substr(slash + 1));
        if (!a || !p) return EndCheck::kParseError;
        if (*a == 0xFFFFFFFFu) return (*p >= 1 && *p <= 31) ? EndCheck::kValid : EndCheck::kInvalid;
        return isUsableAddress(*a) && *p >= 1 && *p <= 32 ? EndCheck::kValid : EndCheck::kInvalid;
    }
    if (dash != std::string_view::npos) {
        const auto a = parseDecimalU32(text.substr(0, dash));
        const auto b = parseDecimalU32(text.substr(dash + 1));
        if (!a || !b) return EndCheck::kParseError;
        // Compared as the addresses they are (unsigned), as the editor that
        // made them compares them.
        return isUsableAddress(*a) && isUsableAddress(*b) && *a <= *b ? EndCheck::kValid : EndCheck::kInvalid;
    }
    const auto a = parseDecimalU32(text);
    if (!a) return EndCheck::kParseError;
    return isUsableAddress(*a) ? EndCheck::kValid : EndCheck::kInvalid;
}

TokenPolicyDb::EndCheck TokenPolicyDb::checkEndPoint(std::string_view text, std::uint16_t kind) {
    switch (kind) {
        case kEndAny:
            return EndCheck::kValid;
        case kEndUser:
            return text == "Me" ? EndCheck::kValid : EndCheck::kInvalid;
        case kEndHost: {
            const auto a = parseDecimalU32(text);
            if (!a) return EndCheck::kParseError;
            return isUsableAddress(*a) ? EndCheck::kValid : EndCheck::kInvalid;
        }
        case kEndSubnet:
            return checkRangeOrSubnet(text);
        default:
            return EndCheck::kInvalid;
    }
}

int TokenPolicyDb::readTokenFile(std::uint32_t length, std::uint8_t* buffer, std::uint16_t list,
                                 std::uint16_t applyTime) {
    if (login_ == nullptr) return 1;
    const token::TokenMemoryId id = areaOf(list, applyTime);
    if (id == 0 || length > kCapacity) return 1;
    try {
        const int len = static_cast<int>(length);
        return applyTime == 1 ? login_->ReadFreeMemory(id, len, buffer) : login_->ReadMemory(id, len, buffer);
    } catch (...) {
        return 1;
    }
}

bool TokenPolicyDb::isBlankHead(const std::uint8_t* head16) {
    const bool allZero = std::all_of(head16, head16 + kEnvelopeProbeSize, [](std::uint8_t b) { return b == 0x00; });
    const bool allErased = std::all_of(head16, head16 + kEnvelopeProbeSize, [](std::uint8_t b) { return b == 0xFF; });
    return allZero || allErased;
}

bool TokenPolicyDb::isPossibleTotal(std::uint32_t total) {
    return total >= kEnvelopeMinimumSize && (total - kEnvelopeMinimumSize) % kPolicyRecordSize == 0 &&
           (total - kEnvelopeMinimumSize) / kPolicyRecordSize <= kMaxRecords;
}

bool TokenPolicyDb::hasTraceOfMagic(const std::uint8_t* head16) {
    int matching = 0;
    for (std::size_t i = 0; i < kEnvelopeMagic.size(); ++i) matching += head16[i] == kEnvelopeMagic[i] ? 1 : 0;
    return matching >= 4;
}

bool TokenPolicyDb::readsThroughKeyStream(std::uint16_t applyTime) {
    try {
        return applyTime == 2 && login_ != nullptr && login_->GetType() == token::kKindTovi2;
    } catch (...) {
        return false;
    }
}

TokenPolicyDb::AreaProbe TokenPolicyDb::probeArea(std::uint16_t list, std::uint16_t applyTime) {
    AreaProbe result;
    std::uint8_t head[32] = {};
    if (readTokenFile(kEnvelopeProbeSize, head, list, applyTime) != 0) return result;  // kUnreadable
    // A Tovi2 token hands out its protected memory through a key stream, so
    // an area never written there reads as that stream, not as a constant:
    // its erased look is data with no trace of the envelope's magic.
    const bool erasedThroughStream = readsThroughKeyStream(applyTime) && !hasTraceOfMagic(head);
    if (isBlankHead(head) || erasedThroughStream) {
        result.state = AreaState::kBlank;
        return result;
    }
    const EnvelopeProbe probe = probeEnvelope(std::span<const std::uint8_t>(head, kEnvelopeProbeSize));
    result.total = probe.total;
    result.state = probe.hasMagic && isPossibleTotal(probe.total) ? AreaState::kEnvelope : AreaState::kDamaged;
    return result;
}

std::uint32_t TokenPolicyDb::probeLength(std::uint16_t list, std::uint16_t applyTime) {
    const AreaProbe probe = probeArea(list, applyTime);
    return probe.state == AreaState::kEnvelope ? probe.total : 0;
}

bool TokenPolicyDb::parseRecords(const std::uint8_t* data, std::uint32_t length) {
    const std::uint32_t n = length / kPolicyRecordSize;
    for (std::uint32_t i = 0; i < n; ++i) {
        const PolicyPublicStruct record =
            PolicyPublicStruct::fromBytes(std::span<const std::uint8_t, kPolicyRecordSize>(
                data + i * kPolicyRecordSize, kPolicyRecordSize));
        const EndCheck destination =
            checkEndPoint(textOf(record.DestinationTunnelValue), record.DestinationTunnelType);
        if (destination == EndCheck::kParseError) return false;
        if (destination != EndCheck::kValid) continue;
        const EndCheck source = checkEndPoint(textOf(record.sourceTunnelValue), record.sourceTunnelType);
        if (source == EndCheck::kParseError) return false;
        if (source != EndCheck::kValid) continue;
        records_.push_back(record);
    }
    return true;
}

bool TokenPolicyDb::readAndDecode(std::uint32_t length, std::uint16_t list, std::uint16_t applyTime) {
    records_.clear();
    // Checked before anything is allocated; a sealed empty list (48) is read
    // and opened too, so that a damaged total cannot pass for one.
    if (!isPossibleTotal(length) || length > kCapacity) return false;
    std::vector<std::uint8_t> sealed(length, 0);
    if (readTokenFile(length, sealed.data(), list, applyTime) != 0) return false;
    const OpenedEnvelope opened = openEnvelope(sealed, password_);
    if (!opened.ok() || !opened.hasPlainHeader()) return false;
    const auto payload = opened.payloadArea();
    return parseRecords(payload.data(), static_cast<std::uint32_t>(payload.size()));
}

bool TokenPolicyDb::readPolicies(std::uint16_t list, std::uint16_t applyTime,
                                 std::vector<PolicyPublicStruct>* out) {
    bool ok = false;
    records_.clear();
    if (isUserSecurityFile()) {
        // A User Security File holds no policies; its memory at these
        // identifiers is other data.
        ok = areaOf(list, applyTime) != 0;
    } else {
        const AreaProbe probe = probeArea(list, applyTime);
        switch (probe.state) {
            case AreaState::kBlank:
                ok = true;
                break;
            case AreaState::kEnvelope:
                ok = readAndDecode(probe.total, list, applyTime);
                break;
            case AreaState::kDamaged:     // data that is no list of records
            case AreaState::kUnreadable:  // not an empty file either
                ok = false;
                break;
        }
    }
    if (out != nullptr) *out = records_;
    return ok;
}

std::string TokenPolicyDb::describeRecord(std::size_t position, const PolicyPublicStruct& record) {
    return "record " + std::to_string(position) + " (ID " + std::to_string(record.ID) + ", \"" +
           std::string(textOf(record.Name)) + "\")";
}

std::string TokenPolicyDb::readBackFault(const PolicyPublicStruct& record) {
    // The order of the reader: destination first, then source.
    struct End {
        const char* name;
        std::string_view text;
        std::uint16_t kind;
    };
    const End ends[] = {
        {"destination", textOf(record.DestinationTunnelValue), record.DestinationTunnelType},
        {"source", textOf(record.sourceTunnelValue), record.sourceTunnelType},
    };
    for (const End& end : ends) {
        switch (checkEndPoint(end.text, end.kind)) {
            case EndCheck::kValid:
                continue;
            case EndCheck::kInvalid:
                return std::string(end.name) + " end \"" + std::string(end.text) + "\" of kind " +
                       std::to_string(end.kind) + " is not a valid end";
            case EndCheck::kParseError:
                return std::string(end.name) + " end \"" + std::string(end.text) + "\" of kind " +
                       std::to_string(end.kind) + " does not read as a number";
        }
    }
    return {};
}

std::uint32_t TokenPolicyDb::encodeEnvelope(const std::uint8_t* records, std::uint32_t n,
                                            std::vector<std::uint8_t>& out) {
    try {
        out = sealEnvelope(std::span<const std::uint8_t>(records, std::size_t(n) * kPolicyRecordSize),
                           password_);
        return static_cast<std::uint32_t>(out.size());
    } catch (...) {
        out.clear();
        return 0;
    }
}

bool TokenPolicyDb::writeEncoded(const std::uint8_t* buffer, std::uint32_t byteCount, std::uint16_t list,
                                 std::uint16_t applyTime) {
    if (login_ == nullptr) return false;
    if (isUserSecurityFile()) return false;  // its map has no policy areas
    const token::TokenMemoryId id = areaOf(list, applyTime);
    if (id == 0 || byteCount > kCapacity) return false;
    const std::uint32_t n = byteCount / kPolicyRecordSize;
    std::vector<std::uint8_t> sealed;
    const std::uint32_t length = encodeEnvelope(buffer, n, sealed);
    if (length == 0 || length > kCapacity) return false;
    try {
        const int len = static_cast<int>(length);
        const int rc = applyTime == 1 ? login_->WriteFreeMemory(id, len, sealed.data())
                                      : login_->WriteMemory(id, len, sealed.data());
        return rc == 0;
    } catch (...) {
        return false;
    }
}

bool TokenPolicyDb::writePolicies(std::uint16_t list, std::uint16_t applyTime,
                                  const std::vector<PolicyPublicStruct>& records) {
    lastError_.clear();
    if (records.size() > kMaxRecords) {
        lastError_ = std::to_string(records.size()) + " records do not fit a file of " + std::to_string(kMaxRecords);
        return false;
    }
    // What the reader would drop or fail on is not written: it would vanish
    // at the next load, or make the whole file unreadable.
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string fault = readBackFault(records[i]);
        if (!fault.empty()) {
            lastError_ = describeRecord(i + 1, records[i]) + ": " + fault;
            return false;
        }
    }
    std::vector<std::uint8_t> staging(kMaxRecords * kPolicyRecordSize, 0);
    for (std::size_t i = 0; i < records.size(); ++i) {
        PolicyPublicStruct clean = records[i];
        clean.clearPad();
        std::memcpy(staging.data() + i * kPolicyRecordSize, clean.bytes().data(), kPolicyRecordSize);
    }
    const bool ok = writeEncoded(
        staging.data(), static_cast<std::uint32_t>(records.size() * kPolicyRecordSize), list, applyTime);
    OPENSSL_cleanse(staging.data(), staging.size());
    if (!ok) lastError_ = "the module did not store the file";
    return ok;
}

}  // namespace corvan::policy
