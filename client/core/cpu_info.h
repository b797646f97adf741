// The processor's identity from CPUID, for the CPU block of the machine
// identifier: vendor, type, family, model, stepping, a name (the brand
// string where the rules allow it, else a fixed table of old models) and the
// serial number on processors that report one.
//
// Kept as the client has always computed it, so that identifiers stay the
// same: Intel processors use their brand string only in family 15, so any
// newer Intel is named from the family-6 table; vendors without a
// precondition use the brand string whenever the extended leaves exist.
// Table names are Windows-1252 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace corvan::client {

// Answers CPUID. false means the instruction faulted or is missing.
class CpuidSource {
public:
    virtual ~CpuidSource() = default;
    virtual bool cpuid(uint32_t leaf, std::array<uint32_t, 4>& eaxEbxEcxEdx) = 0;
};

// The processor this program runs on (<cpuid.h>); no CPUID off x86.
class HostCpuid : public CpuidSource {
public:
    bool cpuid(uint32_t leaf, std::array<uint32_t, 4>& regs) override;
};

// Recorded leaves; a leaf not recorded faults.
class RecordedCpuid : public CpuidSource {
public:
    std::map<uint32_t, std::array<uint32_t, 4>> leaves;
    bool cpuid(uint32_t leaf, std::array<uint32_t, 4>& regs) override;
    // Leaf 0 from a 12-character vendor string and the highest basic leaf.
    void setVendor(const char (&vendor)[13], uint32_t maxLeaf = 3);
    // Leaves 0x80000000 and 0x80000002..4 from a brand string (up to 48 bytes).
    void setBrand(const std::string& brand);
};

enum CpuVendor : int {
    kVendorAmd = 0,
    kVendorIntel = 1,
    kVendorNsc = 2,
    kVendorUmc = 3,
    kVendorCyrix = 4,
    kVendorNexGen = 5,
    kVendorCentaur = 6,
    kVendorRise = 7,
    kVendorTransmeta = 8,
    kVendorUnknown = 9,
};

inline constexpr size_t kCpuBlockSize = 97;

class CpuInfo {
public:
    explicit CpuInfo(CpuidSource& source);

    bool hasCpuid() const { return hasCpuid_; }
    int vendor() const { return vendor_; }
    int type() const { return type_; }
    int family() const { return family_; }
    int model() const { return model_; }
    int stepping() const { return stepping_; }
    int extendedFamily() const { return extendedFamily_; }
    int extendedModel() const { return extendedModel_; }
    bool hasSerial() const { return hasSerial_; }
    bool multiprocessorCapable() const { return multiprocessor_; }
    const std::string& vendorString() const { return vendorString_; }
    const std::string& name() const { return name_; }
    const std::string& serial() const { return serial_; }  // empty without serial support
    std::string vendorName() const;

    // The 97-byte CPU block: type, family, model, stepping low bytes at 1..4,
    // the name at 5, the serial at 67, then the vendor name at 54 over what
    // the name or serial left there. All zero without CPUID.
    std::array<uint8_t, kCpuBlockSize> block() const;

private:
    bool extendedAvailable(CpuidSource& source, uint32_t leaf) const;
    std::string tableName() const;

    bool hasCpuid_ = false;
    int vendor_ = kVendorUnknown;
    int type_ = 0, family_ = 0, model_ = 0, stepping_ = 0;
    int extendedFamily_ = 0, extendedModel_ = 0;
    bool hasSerial_ = false;
    bool multiprocessor_ = false;
    std::string vendorString_;
    std::string name_;
    std::string serial_;
};

}  // namespace corvan::client
