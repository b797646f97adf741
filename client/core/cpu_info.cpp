#include "client/core/cpu_info.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvan::client {
namespace {

constexpr uint32_t kExtendedMax = 0x80000000u;
constexpr uint32_t kExtendedFeatures = 0x80000001u;
constexpr uint32_t kBrand1 = 0x80000002u;
constexpr uint32_t kBrand3 = 0x80000004u;
constexpr size_t kNameMax = 58;

struct VendorEntry {
    const char* id;
    int index;
};
constexpr VendorEntry kVendors[] = {
    {"AuthenticAMD", kVendorAmd},       {"AMD ISBETTER", kVendorAmd},     {"GenuineIntel", kVendorIntel},
    {"Geode By NSC", kVendorNsc},       {"UMC UMC UMC ", kVendorUmc},     {"CyrixInstead", kVendorCyrix},
    {"NexGenDriven", kVendorNexGen},    {"CentaurHauls", kVendorCentaur}, {"RiseRiseRise", kVendorRise},
    {"GenuineTMx86", kVendorTransmeta}, {"TransmetaCPU", kVendorTransmeta},
};

constexpr const char* kVendorNames[] = {
    "Advanced Micro Devices", "Intel Corporation", "National Semiconductor",
    "United Microelectronics Corp.", "Cyrix Corp., VIA Inc.", "NexGen Inc., Advanced Micro Devices",
    "IDT\\Centaur, Via Inc.", "Rise", "Transmeta", "Intel Corporation",
};

// Windows-1252: (R) 0xAE, micro 0xB5, (TM) 0x99.
#define REG "\xAE"
#define MU "\xB5"
#define TM "\x99"

struct ModelName {
    int model;
    const char* name;
};

const char* lookup(std::initializer_list<ModelName> table, int model, const char* otherwise) {
    for (const auto& e : table) {
        if (e.model == model) return e.name;
    }
    return otherwise;
}

void putRegister(std::string& out, uint32_t r) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((r >> (8 * i)) & 0xFF));
}

}  // namespace

bool HostCpuid::cpuid(uint32_t leaf, std::array<uint32_t, 4>& r) {
#if defined(__x86_64__) || defined(__i386__)
    __cpuid(leaf, r[0], r[1], r[2], r[3]);
    return true;
#else
    (void)leaf;
    (void)r;
    return false;
#endif
}

bool RecordedCpuid::cpuid(uint32_t leaf, std::array<uint32_t, 4>& regs) {
    auto it = leaves.find(leaf);
    if (it == leaves.end()) return false;
    regs = it->second;
    return true;
}

void RecordedCpuid::setVendor(const char (&vendor)[13], uint32_t maxLeaf) {
    uint32_t w[3];
    std::memcpy(w, vendor, 12);  // little-endian registers hold the bytes in order
    leaves[0] = {maxLeaf, w[0], w[2], w[1]};
}

void RecordedCpuid::setBrand(const std::string& brand) {
    uint8_t bytes[48] = {};
    std::memcpy(bytes, brand.data(), std::min<size_t>(48, brand.size()));
    for (uint32_t i = 0; i < 3; ++i) {
        std::array<uint32_t, 4> r{};
        std::memcpy(r.data(), bytes + 16 * i, 16);
        leaves[kBrand1 + i] = r;
    }
    auto& max = leaves[kExtendedMax];
    max[0] = std::max(max[0], kBrand3);
}

CpuInfo::CpuInfo(CpuidSource& source) {
    std::array<uint32_t, 4> r{};
    if (!source.cpuid(0, r)) return;
    hasCpuid_ = true;
    putRegister(vendorString_, r[1]);
    putRegister(vendorString_, r[3]);
    putRegister(vendorString_, r[2]);
    vendor_ = kVendorUnknown;
    for (const auto& v : kVendors) {
        if (vendorString_ == v.id) {
            vendor_ = v.index;
            break;
        }
    }
    if (source.cpuid(1, r)) {
        uint32_t eax = r[0];
        stepping_ = eax & 0xF;
        model_ = (eax >> 4) & 0xF;
        family_ = (eax >> 8) & 0xF;
        type_ = (eax >> 12) & 0xF;
        extendedModel_ = (eax >> 16) & 0xF;
        extendedFamily_ = (eax >> 20) & 0xFF;
        hasSerial_ = (r[3] >> 18) & 1;
    }
    if (vendor_ != kVendorIntel && extendedAvailable(source, kExtendedFeatures) &&
        source.cpuid(kExtendedFeatures, r)) {
        multiprocessor_ = (r[3] >> 19) & 1;
    }
    std::string brand;
    bool haveBrand = true;
    for (uint32_t leaf = kBrand1; leaf <= kBrand3 && haveBrand; ++leaf) {
        haveBrand = extendedAvailable(source, leaf) && source.cpuid(leaf, r);
        for (uint32_t reg : r) putRegister(brand, reg);
    }
    if (haveBrand) {
        brand.resize(std::strlen(brand.c_str()));  // up to its first zero
        if (vendor_ == kVendorIntel) brand.erase(0, std::min(brand.size(), brand.find_first_not_of(' ')));
        name_ = brand;
    } else {
        name_ = tableName();
    }
    if (name_.size() > kNameMax) name_.resize(kNameMax);
    if (hasSerial_ && source.cpuid(3, r)) {
        uint8_t b[12];
        for (int i = 0; i < 3; ++i) {
            uint32_t v = r[1 + i];
            b[4 * i] = static_cast<uint8_t>(v >> 24);
            b[4 * i + 1] = static_cast<uint8_t>(v >> 16);
            b[4 * i + 2] = static_cast<uint8_t>(v >> 8);
            b[4 * i + 3] = static_cast<uint8_t>(v);
        }
        char text[40];
        std::snprintf(text, sizeof text, "%.2x%.2x-%.2x%.2x-%.2x%.2x-%.2x%.2x-%.2x%.2x-%.2x%.2x", b[0], b[1], b[2],
                      b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
        serial_ = text;
    }
}

bool CpuInfo::extendedAvailable(CpuidSource& source, uint32_t leaf) const {
    switch (vendor_) {
    case kVendorAmd:
        if (family_ < 5 || (family_ == 5 && model_ < 6)) return false;
        break;
    case kVendorCyrix:
        if (family_ < 5 || (family_ == 5 && model_ < 4) || (family_ == 6 && model_ < 5)) return false;
        break;
    case kVendorCentaur:
        if (family_ < 5 || (family_ == 5 && model_ < 8)) return false;
        break;
    case kVendorTransmeta:
        if (family_ < 5) return false;
        break;
    case kVendorIntel:
        if (family_ != 15) return false;
        break;
    default: break;
    }
    std::array<uint32_t, 4> r{};
    if (!source.cpuid(kExtendedMax, r)) return false;
    return (r[0] & 0x7FFFFFFFu) >= (leaf & 0x7FFFFFFFu);
}

std::string CpuInfo::vendorName() const { return kVendorNames[vendor_]; }

std::string CpuInfo::tableName() const {
    const int f = family_, m = model_;
    switch (vendor_) {
    case kVendorAmd:
        switch (f) {
        case 4:
            return lookup({{3, "80486DX2"}, {7, "80486DX2 WriteBack"}, {8, "80486DX4"}, {9, "80486DX4 WriteBack"},
                           {14, "5x86"}, {15, "5x86WB"}},
                          m, "Unknown 80486 family");
        case 5:
            return lookup({{0, "SSA5 (PR75, PR90, PR100)"}, {1, "5k86 (PR120, PR133)"}, {2, "5k86 (PR166)"},
                           {3, "5k86 (PR200)"}, {6, "K6 (0.30 " MU "m)"}, {7, "K6 (0.25 " MU "m)"}, {8, "K6-2"},
                           {9, "K6-III"}, {13, "K6-2+ or K6-III+ (0.18 " MU "m)"}},
                          m, "Unknown 80586 family");
        case 6:
            if (m == 8) {
                return multiprocessor_ ? "Athlon" TM " MP (Thoroughbred core)" : "Athlon" TM " XP (Thoroughbred core)";
            }
            return lookup({{1, "Athlon" TM " (0.25 " MU "m)"}, {2, "Athlon" TM " (0.18 " MU "m)"},
                           {3, "Duron" TM " (SF core)"}, {4, "Athlon" TM " (Thunderbird core)"},
                           {6, "Athlon" TM " (Palomino core)"}, {7, "Duron" TM " (Morgan core)"}},
                          m, "Unknown K7 family");
        default: return "Unknown AMD family";
        }
    case kVendorIntel:
        switch (f) {
        case 3: return "Newer i80386 family";
        case 4:
            return lookup({{0, "i80486DX-25/33"}, {1, "i80486DX-50"}, {2, "i80486SX"}, {3, "i80486DX2"},
                           {4, "i80486SL"}, {5, "i80486SX2"}, {7, "i80486DX2 WriteBack"}, {8, "i80486DX4"},
                           {9, "i80486DX4 WriteBack"}},
                          m, "Unknown 80486 family");
        case 5:
            return lookup({{0, "P5 A-Step"}, {1, "P5"}, {2, "P54C"}, {7, "P54C"}, {3, "P24T OverDrive"},
                           {4, "P55C"}, {8, "P55C (0.25" MU "m)"}},
                          m, "Unknown Pentium" REG " family");
        case 6:
            return lookup(
                {{0, "P6 A-Step"},
                 {1, "P6"},
                 {3, "Pentium" REG " II (0.28 " MU "m)"},
                 {5, "Pentium" REG " II (0.25 " MU "m)"},
                 {6, "Pentium" REG " II With On-Die L2 Cache"},
                 {7, "Pentium" REG " III (0.25 " MU "m)"},
                 {8, "Pentium" REG " III (0.18 " MU "m) With 256 KB On-Die L2 Cache "},
                 {10, "Pentium" REG " III (0.18 " MU "m) With 1 Or 2 MB On-Die L2 Cache "},
                 {11, "Pentium" REG " III (0.13 " MU "m) With 256 Or 512 KB On-Die L2 Cache "}},
                m, "Unknown P6 family");
        case 7: return "Intel Merced (IA-64)";
        case 15:
            if (extendedFamily_ == 0) {
                return lookup({{0, "Pentium" REG " IV (0.18 " MU "m)"}, {1, "Pentium" REG " IV (0.18 " MU "m)"},
                               {2, "Pentium" REG " IV (0.13 " MU "m)"}},
                              m, "Unknown Pentium 4 family");
            }
            if (extendedFamily_ == 1) return "Intel McKinley (IA-64)";
            return "";
        default: return "Unknown Intel family";
        }
    case kVendorNsc: return "Cx486SLC \\ DLC \\ Cx486S A-Step";
    case kVendorUmc:
        if (f == 4) return lookup({{1, "U5D"}, {2, "U5S"}}, m, "Unknown UMC family");
        return "Unknown UMC family";
    case kVendorCyrix:
        switch (f) {
        case 4: return lookup({{4, "MediaGX GX, GXm"}, {9, "5x86"}}, m, "Unknown Cx5x86 family");
        case 5: return lookup({{2, "Cx6x86"}, {4, "MediaGX GXm"}}, m, "Unknown Cx6x86 family");
        case 6:
            return lookup({{0, "6x86MX"}, {5, "Cyrix M2 Core"}, {6, "WinChip C5A Core"}, {7, "WinChip C5B\\C5C Core"},
                           {8, "WinChip C5C-T Core"}},
                          m, "Unknown 6x86MX\\Cyrix III family");
        default: return "Unknown Cyrix family";
        }
    case kVendorNexGen:
        if (f == 5) return lookup({{0, "Nx586 or Nx586FPU"}}, m, "Unknown NexGen family");
        return "Unknown NexGen family";
    case kVendorCentaur:
        if (f == 5) return lookup({{4, "C6"}, {8, "C2"}, {9, "C3"}}, m, "Unknown IDT\\Centaur family");
        if (f == 6) return lookup({{6, "VIA Cyrix III - Samuel"}}, m, "Unknown IDT\\Centaur family");
        return "Unknown IDT\\Centaur family";
    case kVendorRise:
        if (f == 5) return lookup({{0, "mP6 (0.25 " MU "m)"}, {2, "mP6 (0.18 " MU "m)"}}, m, "Unknown Rise family");
        return "Unknown Rise family";
    case kVendorTransmeta:
        if (f == 5) return lookup({{4, "Crusoe TM3x00 and TM5x00"}}, m, "Unknown Crusoe family");
        return "Unknown Transmeta family";
    default: return "Unknown family";
    }
}

std::array<uint8_t, kCpuBlockSize> CpuInfo::block() const {
    std::array<uint8_t, kCpuBlockSize> b{};
    if (!hasCpuid_) return b;
    b[1] = static_cast<uint8_t>(type_);
    b[2] = static_cast<uint8_t>(family_);
    b[3] = static_cast<uint8_t>(model_);
    b[4] = static_cast<uint8_t>(stepping_);
    auto put = [&b](size_t at, const std::string& text) {
        size_t n = std::min(text.size(), kCpuBlockSize - at - 1);
        std::memcpy(&b[at], text.data(), n);
        b[at + n] = 0;
    };
    put(5, name_);
    if (hasSerial_ && !serial_.empty()) put(67, serial_);
    put(54, vendorName());
    return b;
}

#undef REG
#undef MU
#undef TM

}  // namespace corvan::client
