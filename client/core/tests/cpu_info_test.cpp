// CPU identification from recorded CPUID leaves: vendor table, name table,
// brand-string rules and the CPU block's overlapping texts.
#include <gtest/gtest.h>

#include <cstring>

#include "client/core/cpu_info.h"

namespace corvan::client {
namespace {

uint32_t leaf1Eax(int family, int model, int stepping = 0, int type = 0, int extFamily = 0, int extModel = 0) {
    return static_cast<uint32_t>(stepping | (model << 4) | (family << 8) | (type << 12) | (extModel << 16) |
                                 (extFamily << 20));
}

RecordedCpuid cpu(const char (&vendor)[13], int family, int model, uint32_t edx = 0, int extFamily = 0) {
    RecordedCpuid r;
    r.setVendor(vendor);
    r.leaves[1] = {leaf1Eax(family, model, 3, 0, extFamily), 0, 0, edx};
    return r;
}

struct NameCase {
    const char* what;
    const char* vendor;
    int family;
    int model;
    int extFamily;
    const char* brand;  // nullptr: no extended leaves recorded
    std::string name;
    int vendorIndex;
};

class CpuNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CpuNames, NameAndVendor) {
    const auto& c = GetParam();
    char vendor[13] = {};
    std::memcpy(vendor, c.vendor, 12);
    RecordedCpuid r;
    r.setVendor(*reinterpret_cast<const char(*)[13]>(vendor));
    r.leaves[1] = {leaf1Eax(c.family, c.model, 1, 0, c.extFamily), 0, 0, 0};
    if (c.brand) r.setBrand(c.brand);
    CpuInfo info(r);
    EXPECT_EQ(info.name(), c.name) << c.what;
    EXPECT_EQ(info.vendor(), c.vendorIndex) << c.what;
}

const char kLongAmdBrand[] = "  AMD Opteron(tm) Processor 248";

INSTANTIATE_TEST_SUITE_P(
    Table, CpuNames,
    ::testing::Values(
        NameCase{"Intel family 6 model 10 ignores its brand string", "GenuineIntel", 6, 10, 0, "Intel(R) Core(TM)",
                 "Pentium\xAE III (0.18 \xB5m) With 1 Or 2 MB On-Die L2 Cache ", kVendorIntel},
        NameCase{"Intel family 6 model 14 is unknown", "GenuineIntel", 6, 14, 0, "Intel(R) Core(TM)",
                 "Unknown P6 family", kVendorIntel},
        NameCase{"AMD family 15 keeps its brand string with its spaces", "AuthenticAMD", 15, 5, 0, kLongAmdBrand,
                 kLongAmdBrand, kVendorAmd},
        NameCase{"AMD family 15 without extended leaves", "AuthenticAMD", 15, 5, 0, nullptr, "Unknown AMD family",
                 kVendorAmd},
        NameCase{"Intel family 15 brand loses leading spaces", "GenuineIntel", 15, 2, 0,
                 "      Intel(R) Pentium(R) 4 CPU 2.40GHz", "Intel(R) Pentium(R) 4 CPU 2.40GHz", kVendorIntel},
        NameCase{"Intel family 15 without brand, model 2", "GenuineIntel", 15, 2, 0, nullptr,
                 "Pentium\xAE IV (0.13 \xB5m)", kVendorIntel},
        NameCase{"Intel family 15 extended family 1", "GenuineIntel", 15, 0, 1, nullptr, "Intel McKinley (IA-64)",
                 kVendorIntel},
        NameCase{"Intel family 15 other extended family: empty", "GenuineIntel", 15, 0, 2, nullptr, "",
                 kVendorIntel},
        NameCase{"Intel family 5 model 7", "GenuineIntel", 5, 7, 0, nullptr, "P54C", kVendorIntel},
        NameCase{"Intel unknown Pentium", "GenuineIntel", 5, 9, 0, nullptr, "Unknown Pentium\xAE family",
                 kVendorIntel},
        NameCase{"unknown vendor", "SomeNewChip!", 6, 1, 0, nullptr, "Unknown family", kVendorUnknown},
        NameCase{"AMD ISBETTER is AMD", "AMD ISBETTER", 6, 4, 0, nullptr, "Athlon\x99 (Thunderbird core)",
                 kVendorAmd},
        NameCase{"AMD family 5 model 5 uses the table despite a brand", "AuthenticAMD", 5, 5, 0, "AMD-K5",
                 "Unknown 80586 family", kVendorAmd},
        NameCase{"Centaur family 6 model 6", "CentaurHauls", 6, 6, 0, nullptr, "VIA Cyrix III - Samuel",
                 kVendorCentaur},
        NameCase{"Transmeta alias", "TransmetaCPU", 5, 4, 0, nullptr, "Crusoe TM3x00 and TM5x00", kVendorTransmeta},
        NameCase{"NSC any family", "Geode By NSC", 5, 1, 0, nullptr, "Cx486SLC \\ DLC \\ Cx486S A-Step",
                 kVendorNsc}));

TEST(CpuInfo, AthlonModel8DependsOnMultiprocessorBit) {
    for (bool mp : {false, true}) {
        RecordedCpuid r = cpu("AuthenticAMD", 6, 8);
        r.leaves[0x80000000] = {0x80000001, 0, 0, 0};
        r.leaves[0x80000001] = {0, 0, 0, mp ? (1u << 19) : 0u};
        CpuInfo info(r);
        EXPECT_EQ(info.multiprocessorCapable(), mp);
        EXPECT_EQ(info.name(), mp ? "Athlon\x99 MP (Thoroughbred core)" : "Athlon\x99 XP (Thoroughbred core)");
    }
}

TEST(CpuInfo, ExtendedLeafLimitIsComparedOnLow31Bits) {
    RecordedCpuid r = cpu("AuthenticAMD", 15, 1);
    r.setBrand("AMD Athlon(tm) 64");
    r.leaves[0x80000000][0] = 0x80000003;  // brand leaf 4 missing
    EXPECT_EQ(CpuInfo(r).name(), "Unknown AMD family");
    r.leaves[0x80000000][0] = 0x80000004;
    EXPECT_EQ(CpuInfo(r).name(), "AMD Athlon(tm) 64");
}

TEST(CpuInfo, NoCpuidLeavesTheBlockZero) {
    RecordedCpuid r;  // leaf 0 faults
    CpuInfo info(r);
    EXPECT_FALSE(info.hasCpuid());
    auto b = info.block();
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; }));
}

TEST(CpuInfo, BlockLayoutVendorOverwritesTheNameAt54) {
    RecordedCpuid r = cpu("GenuineIntel", 6, 11);  // the longest table name, 58 characters
    CpuInfo info(r);
    ASSERT_EQ(info.name().size(), 58u);
    auto b = info.block();
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[2], 6);
    EXPECT_EQ(b[3], 11);
    EXPECT_EQ(b[4], 3);
    // The name runs from 5 up to the vendor name, which ends at 71 with its zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[5]), 49), info.name().substr(0, 49));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54])), "Intel Corporation");
    EXPECT_EQ(b[71], 0);
    // The 58-character name ended with its zero at 63, inside the vendor name.
    EXPECT_EQ(b[72], 0);
}

TEST(CpuInfo, UnknownVendorWritesIntelCorporation) {
    RecordedCpuid r = cpu("SomeNewChip!", 6, 1);
    auto b = CpuInfo(r).block();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[5])), "Unknown family");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54])), "Intel Corporation");
}

TEST(CpuInfo, SerialFromLeaf3MostSignificantByteFirst) {
    RecordedCpuid r = cpu("GenuineIntel", 6, 8, 1u << 18);
    r.leaves[3] = {0, 0x01020304, 0x0A0B0C0D, 0xF0E0D0C0};
    CpuInfo info(r);
    ASSERT_TRUE(info.hasSerial());
    EXPECT_EQ(info.serial(), "0102-0304-0a0b-0c0d-f0e0-d0c0");
    auto b = info.block();
    // The vendor name (54..71) covers the serial's first five characters.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54])), "Intel Corporation");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[72])), info.serial().substr(5));
    EXPECT_EQ(b[96], 0);
    // Without serial support nothing is read: nothing behind the vendor name.
    RecordedCpuid plain = cpu("GenuineIntel", 6, 8);
    plain.leaves[3] = r.leaves[3];
    EXPECT_EQ(CpuInfo(plain).serial(), "");
    EXPECT_EQ(CpuInfo(plain).block()[72], 0);
}

TEST(CpuInfo, LongVendorNameCutsIntoTheSerial) {
    RecordedCpuid r = cpu("NexGenDriven", 5, 0, 1u << 18);
    r.leaves[3] = {0, 0x11111111, 0x22222222, 0x33333333};
    auto b = CpuInfo(r).block();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[54])), "NexGen Inc., Advanced Micro Devices");
    EXPECT_EQ(b[89], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[90])), "3-3333");  // the serial's tail
}

TEST(CpuInfo, HostProcessorReadsWithoutFault) {
    HostCpuid host;
    CpuInfo info(host);
#if defined(__x86_64__)
    EXPECT_TRUE(info.hasCpuid());
    EXPECT_EQ(info.vendorString().size(), 12u);
#endif
}

}  // namespace
}  // namespace corvan::client
