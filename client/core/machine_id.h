// Machine identification: the 32-bit machine identifier that a login puts
// into its encrypted request, and the facts of the SpyInfo block.
//
// The identifier is made from three zero-filled blocks:
//   CPU (97 bytes, cpu_info.h);
//   memory and disk (52): u16 memory MiB rounded up at 2, u32 disk MiB at 4,
//     the first disk's 20-byte serial at 8;
//   adapters (35): adapter count at 0, the first adapter's MAC as
//     "XX XX XX XX XX XX" with its zero at 1.
// For each block: the CRC-32 register (crypto/crc32.h, no final complement)
// as unsigned decimal text, and the SHA-1 of that text in lower-case hex.
// Identifier text = 3 digits of the adapters' digest + 3 of memory-and-disk
// + 2 of the CPU's; read as a hexadecimal u32.
//
// Every query sits behind MachineSources so that tests inject known blocks;
// a failed query leaves its bytes zero and the identifier is still computed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/core/cpu_info.h"
#include "client/core/session/messages.h"
#include "client/core/session/spy_info.h"

namespace corvan::client {

struct AdapterRecord {
    std::string name;
    std::string description;
    std::array<uint8_t, 8> address{};  // zero-padded
    uint8_t addressLength = 0;
};

// What the machine tells about itself. Implementations return empty or zero
// values for what they cannot read.
class MachineSources {
public:
    virtual ~MachineSources() = default;
    virtual uint64_t totalMemoryBytes() = 0;
    virtual std::optional<uint64_t> firstDiskBytes() = 0;
    // The first disk's serial as its IDENTIFY data gives it (text order), up
    // to 20 bytes.
    virtual std::optional<std::string> firstDiskSerial() = 0;
    // Network adapters in a fixed order.
    virtual std::vector<AdapterRecord> adapters() = 0;
    // The MAC address of the interface that routes to the probe address, if any.
    virtual std::optional<std::array<uint8_t, 6>> bestInterfaceMac() = 0;
    // The 156-byte operating-system version record.
    virtual std::array<uint8_t, kOsRecordSize> osVersionRecord() = 0;
    virtual bool is64BitSystem() = 0;
    // An environment-style name: "computername", "username", "userdomain".
    virtual std::string systemName(const std::string& which) = 0;
};

inline constexpr size_t kMemoryDiskBlockSize = 52;
inline constexpr size_t kAdapterBlockSize = 35;

std::array<uint8_t, kMemoryDiskBlockSize> memoryDiskBlock(uint64_t memoryBytes, std::optional<uint64_t> diskBytes,
                                                          const std::optional<std::string>& diskSerial);
std::array<uint8_t, kAdapterBlockSize> adapterBlock(const std::vector<AdapterRecord>& adapters);

// CRC-32 register as decimal text, hashed with SHA-1 through the algorithm
// library, as 40 lower-case hex digits; empty when the library is not
// initialised or has no "sha1".
std::string blockDigest(const uint8_t* data, size_t length);

struct MachineId {
    uint32_t value = 0;
    std::string text;  // lower-case hex without leading zeros
};

// From the three blocks; nullopt when a digest cannot be computed.
std::optional<MachineId> machineIdFromBlocks(const std::array<uint8_t, kCpuBlockSize>& cpu,
                                             const std::array<uint8_t, kMemoryDiskBlockSize>& memoryDisk,
                                             const std::array<uint8_t, kAdapterBlockSize>& adapters);

// Gathers the blocks and computes the identifier. Needs the algorithm
// library initialised (the client does so at start-up).
std::optional<MachineId> machineId(MachineSources& sources, CpuidSource& cpuid);

// "XX-XX-XX-XX-XX-XX" for the SpyInfo block; empty without an interface.
std::string bestInterfaceMacText(MachineSources& sources);

// The SpyInfo fields the machine gives; the login adds the module serial
// number and the connection's two addresses.
SpyInfoFields gatherSpyInfo(MachineSources& sources, const std::array<uint8_t, 6>& moduleSerial,
                            uint32_t clientAddress, uint32_t serverAddress);

}  // namespace corvan::client
