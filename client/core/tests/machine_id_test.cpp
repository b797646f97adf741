// Machine identifier from injected blocks, the expected values computed here
// with zlib's CRC-32 and OpenSSL's SHA-1, independent of the client's code.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client/core/machine_id.h"
#include "client/core/machine_sources_linux.h"
#include "crypto/crc32.h"
#include "crypto/crlib.h"

namespace corvan::client {
namespace {

// The reference: register without final complement = ~zlib crc, as decimal,
// SHA-1 in lower-case hex.
std::string referenceDigest(const uint8_t* data, size_t n) {
    uint32_t reg = ~static_cast<uint32_t>(::crc32(0L, data, static_cast<uInt>(n)));
    std::string text = std::to_string(reg);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

template <size_t N>
std::string ref(const std::array<uint8_t, N>& b) {
    return referenceDigest(b.data(), N);
}

uint32_t referenceId(const std::array<uint8_t, kCpuBlockSize>& cpu,
                     const std::array<uint8_t, kMemoryDiskBlockSize>& memoryDisk,
                     const std::array<uint8_t, kAdapterBlockSize>& adapters) {
    std::string digits = ref(adapters).substr(0, 3) + ref(memoryDisk).substr(0, 3) + ref(cpu).substr(0, 2);
    return static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
}

class FakeSources : public MachineSources {
public:
    uint64_t memory = 0;
    std::optional<uint64_t> disk;
    std::optional<std::string> serial;
    std::vector<AdapterRecord> list;
    uint64_t totalMemoryBytes() override { return memory; }
    std::optional<uint64_t> firstDiskBytes() override { return disk; }
    std::optional<std::string> firstDiskSerial() override { return serial; }
    std::vector<AdapterRecord> adapters() override { return list; }
    std::optional<std::array<uint8_t, 6>> mac;
    std::optional<std::array<uint8_t, 6>> bestInterfaceMac() override { return mac; }
    std::array<uint8_t, kOsRecordSize> osVersionRecord() override {
        std::array<uint8_t, kOsRecordSize> r{};
        r[0] = 156;
        return r;
    }
    bool is64BitSystem() override { return true; }
    std::string systemName(const std::string& which) override { return which == "userdomain" ? "" : "n-" + which; }
};

AdapterRecord adapter(std::array<uint8_t, 6> mac) {
    AdapterRecord r;
    r.name = "eth0";
    std::copy(mac.begin(), mac.end(), r.address.begin());
    r.addressLength = 6;
    return r;
}

class MachineIdTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(crypto::crlib_init(), crypto::CRLIB_OK); }
    void TearDown() override { crypto::crlib_finalize(); }
};

TEST_F(MachineIdTest, CrcOf97ZeroBytesIsTheComplementOfTheStandardCrc) {
    std::array<uint8_t, 97> zeros{};
    uint32_t standard = static_cast<uint32_t>(::crc32(0L, zeros.data(), 97));
    EXPECT_EQ(crypto::crc32(zeros.data(), zeros.size()), ~standard);
    EXPECT_EQ(blockDigest(zeros.data(), zeros.size()), referenceDigest(zeros.data(), zeros.size()));
}

TEST_F(MachineIdTest, BlockLayouts) {
    auto md = memoryDiskBlock(8ull * 1024 * 1048576 + 1, 500107862016ull, std::string("S3Z9NB0K123456W     "));
    EXPECT_EQ(md[0], 0);
    EXPECT_EQ(md[1], 0);
    EXPECT_EQ(md[2] | md[3] << 8, 8193);  // rounded up
    EXPECT_EQ(uint32_t(md[4] | md[5] << 8 | md[6] << 16 | uint32_t(md[7]) << 24), 476940u);  // rounded down
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&md[8]), 20), "S3Z9NB0K123456W     ");
    EXPECT_TRUE(std::all_of(md.begin() + 28, md.end(), [](uint8_t x) { return x == 0; }));

    auto big = memoryDiskBlock(70000ull * 1048576, std::nullopt, std::nullopt);
    EXPECT_EQ(big[2] | big[3] << 8, 70000 & 0xFFFF);  // low 16 bits
    EXPECT_EQ(big[4], 0);
    EXPECT_EQ(big[8], 0);

    auto ad = adapterBlock({adapter({0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xe5}), adapter({1, 1, 1, 1, 1, 1})});
    EXPECT_EQ(ad[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&ad[1])), "00 1A 2B C3 D4 E5");
    EXPECT_EQ(ad[18], 0);
    EXPECT_TRUE(std::all_of(ad.begin() + 19, ad.end(), [](uint8_t x) { return x == 0; }));
}

TEST_F(MachineIdTest, GoldenIdentifierFromInjectedSources) {
    RecordedCpuid cpuid;
    cpuid.setVendor("GenuineIntel");
    cpuid.leaves[1] = {0x000006A3, 0, 0, 0};  // family 6 model 10 stepping 3
    FakeSources s;
    s.memory = 4096ull * 1048576 - 5;
    s.disk = 256060514304ull;
    s.serial = "WD-WCC4N1234567";
    s.list = {adapter({0x52, 0x54, 0x00, 0x12, 0x34, 0x56})};

    auto id = machineId(s, cpuid);
    ASSERT_TRUE(id);
    auto cpuBlock = CpuInfo(cpuid).block();
    uint32_t expected = referenceId(cpuBlock, memoryDiskBlock(s.memory, s.disk, s.serial), adapterBlock(s.list));
    EXPECT_EQ(id->value, expected);
    char text[9];
    std::snprintf(text, sizeof text, "%x", expected);
    EXPECT_EQ(id->text, text);

    // Every source feeds the identifier.
    s.serial = "WD-WCC4N1234568";
    EXPECT_NE(machineId(s, cpuid)->value, expected);
}

TEST_F(MachineIdTest, NoAdaptersNoDiskStillGivesAnIdentifier) {
    RecordedCpuid noCpuid;  // no CPUID: the CPU block stays zero
    FakeSources s;
    auto id = machineId(s, noCpuid);
    ASSERT_TRUE(id);
    std::array<uint8_t, kCpuBlockSize> cpu{};
    EXPECT_EQ(id->value, referenceId(cpu, {}, {}));
    EXPECT_EQ(adapterBlock({})[0], 0);
    EXPECT_EQ(adapterBlock({})[1], 0);
}

TEST_F(MachineIdTest, LeadingZerosAreDroppedFromTheText) {
    // Search adapter MACs for identifiers below 0x10000000 and 0x01000000,
    // using the reference only; then check the client's text for each.
    std::array<uint8_t, kCpuBlockSize> cpu{};
    std::array<uint8_t, kMemoryDiskBlockSize> md{};
    bool seenOneZero = false, seenTwoZeros = false;
    for (uint32_t i = 0; i < 20000 && !(seenOneZero && seenTwoZeros); ++i) {
        auto ad = adapterBlock({adapter({0, 0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                                         static_cast<uint8_t>(i)})});
        uint32_t expected = referenceId(cpu, md, ad);
        size_t digits = expected < 0x01000000u ? 6 : expected < 0x10000000u ? 7 : 8;
        if ((digits == 7 && seenOneZero) || (digits == 6 && seenTwoZeros) || digits == 8) continue;
        auto id = machineIdFromBlocks(cpu, md, ad);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->value, expected);
        EXPECT_EQ(id->text.size(), digits) << id->text;
        (digits == 7 ? seenOneZero : seenTwoZeros) = true;
    }
    EXPECT_TRUE(seenOneZero);
    EXPECT_TRUE(seenTwoZeros);
}

TEST(MachineIdNoLibrary, FailsWithoutTheAlgorithmLibrary) {
    crypto::crlib_finalize();
    std::array<uint8_t, 4> b{};
    EXPECT_EQ(blockDigest(b.data(), b.size()), "");
    EXPECT_FALSE(machineIdFromBlocks({}, {}, {}));
}

TEST(SpyInfoGathering, FieldsFromSources) {
    FakeSources s;
    auto f = gatherSpyInfo(s, {1, 2, 3, 4, 5, 6}, 0x0100007F, 0x0200007F);
    EXPECT_EQ(f.computerName, "n-computername");
    EXPECT_EQ(f.userName, "n-username");
    EXPECT_EQ(f.userDomain, "");
    EXPECT_EQ(f.macText, "");  // no interface
    EXPECT_EQ(f.osRecord[0], 156);
    EXPECT_TRUE(f.is64Bit);
    s.mac = std::array<uint8_t, 6>{0x00, 0x1a, 0xff, 0x01, 0x80, 0x7e};
    EXPECT_EQ(gatherSpyInfo(s, {}, 0, 0).macText, "00-1A-FF-01-80-7E");
}

TEST(LinuxMachineSources, OsRecordFromUname) {
    auto r = osRecordFromUname("Linux", "6.1.0-13-amd64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1");
    auto u32 = [&](size_t at) { return uint32_t(r[at] | r[at + 1] << 8 | r[at + 2] << 16 | uint32_t(r[at + 3]) << 24); };
    EXPECT_EQ(u32(0), 156u);
    EXPECT_EQ(u32(4), 6u);
    EXPECT_EQ(u32(8), 1u);
    EXPECT_EQ(u32(12), 0u);
    EXPECT_EQ(u32(16), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[20])), "Linux #1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1");
    EXPECT_EQ(r[154], 1);
    EXPECT_EQ(r[155], 0);
    auto odd = osRecordFromUname("Linux", "weird", std::string(300, 'v'));
    EXPECT_EQ(odd[4], 0);
    EXPECT_EQ(odd[147], 0);  // the text keeps its zero within 128 bytes
    EXPECT_EQ(odd[146], 'v');
}

TEST(LinuxMachineSources, SixtyFourBitMachines) {
    struct Case {
        const char* machine;
        bool is64;
    } cases[] = {{"x86_64", true}, {"ia64", true}, {"i686", false}, {"aarch64", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is64BitMachine(c.machine), c.is64) << c.machine;
}

TEST(LinuxMachineSources, FirstDiskFromSysfs) {
    char tmpl[] = "/tmp/corvan-sysblock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::filesystem::path dir = tmpl;
    for (const char* name : {"loop0", "sdb", "sda", "nvme0n1", "dm-0"}) {
        std::filesystem::create_directories(dir / name / "device");
        std::ofstream(dir / name / "size") << (std::string(name) == "nvme0n1" ? "1000\n" : "2048\n");
    }
    std::ofstream(dir / "nvme0n1" / "device" / "serial") << "  S4EWNX0R123456  \n";
    LinuxMachineSources sources("127.0.0.1", dir.string(), (dir / "nodev").string());
    EXPECT_EQ(sources.firstDiskName(), "nvme0n1");  // by name: nvme0n1 < sda
    EXPECT_EQ(sources.firstDiskBytes(), 1000u * 512);
    EXPECT_EQ(sources.firstDiskSerial(), "S4EWNX0R123456");
    std::filesystem::remove_all(dir / "nvme0n1");
    EXPECT_EQ(sources.firstDiskName(), "sda");
    EXPECT_EQ(sources.firstDiskBytes(), 2048u * 512);
    EXPECT_EQ(sources.firstDiskSerial(), std::nullopt);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(sources.firstDiskBytes(), std::nullopt);
}

TEST(LinuxMachineSources, BestInterfaceMacText) {
    // The loopback route: its link address is all zero.
    LinuxMachineSources loopback("127.0.0.1");
    EXPECT_EQ(bestInterfaceMacText(loopback), "00-00-00-00-00-00");
    LinuxMachineSources bad("not an address");
    EXPECT_EQ(bestInterfaceMacText(bad), "");
}

TEST(LinuxMachineSources, LiveQueriesDoNotFail) {
    LinuxMachineSources live("127.0.0.1");
    EXPECT_GT(live.totalMemoryBytes(), 0u);
    for (const auto& a : live.adapters()) EXPECT_LE(a.addressLength, 8);
    EXPECT_EQ(live.osVersionRecord()[0], 156);
}

}  // namespace
}  // namespace corvan::client
