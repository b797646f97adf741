#include "client/core/machine_id.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crc32.h"
#include "crypto/crlib.h"

namespace corvan::client {
namespace {

constexpr uint64_t kMiB = 1048576;

std::string hexPairs(const uint8_t* bytes, size_t count, char separator, bool upper) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        if (i && separator) out.push_back(separator);
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// SHA-1 through the algorithm library: data, then an empty call for the digest.
std::optional<std::array<uint8_t, 20>> sha1(const std::string& text) {
    crypto::CryptoHandle* h = nullptr;
    if (crypto::crlib_create_handle(&h, "sha1") != crypto::CRLIB_OK) return std::nullopt;
    uint8_t* out = nullptr;
    int32_t length = 0;
    std::optional<std::array<uint8_t, 20>> digest;
    if (crypto::crlib_transform(h, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()),
                                &out, &length) == crypto::CRLIB_OK) {
        std::free(out);
        out = nullptr;
        if (crypto::crlib_transform(h, nullptr, 0, &out, &length) == crypto::CRLIB_OK && out && length == 20) {
            digest.emplace();
            std::memcpy(digest->data(), out, 20);
        }
    }
    std::free(out);
    crypto::crlib_remove_handle(h);
    return digest;
}

}  // namespace

std::array<uint8_t, kMemoryDiskBlockSize> memoryDiskBlock(uint64_t memoryBytes, std::optional<uint64_t> diskBytes,
                                                          const std::optional<std::string>& diskSerial) {
    std::array<uint8_t, kMemoryDiskBlockSize> b{};
    uint64_t memoryMiB = (memoryBytes + kMiB - 1) / kMiB;
    b[2] = static_cast<uint8_t>(memoryMiB);
    b[3] = static_cast<uint8_t>(memoryMiB >> 8);
    uint32_t diskMiB = diskBytes ? static_cast<uint32_t>(*diskBytes / kMiB) : 0;
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(diskMiB >> (8 * i));
    if (diskSerial) std::memcpy(&b[8], diskSerial->data(), std::min<size_t>(20, diskSerial->size()));
    return b;
}

std::array<uint8_t, kAdapterBlockSize> adapterBlock(const std::vector<AdapterRecord>& adapters) {
    std::array<uint8_t, kAdapterBlockSize> b{};
    b[0] = static_cast<uint8_t>(adapters.size());
    if (!adapters.empty()) {
        std::string mac = hexPairs(adapters.front().address.data(), 6, ' ', true);
        std::memcpy(&b[1], mac.data(), mac.size());  // 17 characters, then the zero at 18
    }
    return b;
}

std::string blockDigest(const uint8_t* data, size_t length) {
    uint32_t crc = crypto::crc32(data, length);
    auto digest = sha1(std::to_string(crc));
    if (!digest) return {};
    return hexPairs(digest->data(), digest->size(), 0, false);
}

std::optional<MachineId> machineIdFromBlocks(const std::array<uint8_t, kCpuBlockSize>& cpu,
                                             const std::array<uint8_t, kMemoryDiskBlockSize>& memoryDisk,
                                             const std::array<uint8_t, kAdapterBlockSize>& adapters) {
    std::string dc = blockDigest(cpu.data(), cpu.size());
    std::string dm = blockDigest(memoryDisk.data(), memoryDisk.size());
    std::string da = blockDigest(adapters.data(), adapters.size());
    if (dc.empty() || dm.empty() || da.empty()) return std::nullopt;
    std::string digits = da.substr(0, 3) + dm.substr(0, 3) + dc.substr(0, 2);
    MachineId id;
    id.value = static_cast<uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    char text[9];
    std::snprintf(text, sizeof text, "%x", id.value);
    id.text = text;
    return id;
}

std::optional<MachineId> machineId(MachineSources& sources, CpuidSource& cpuid) {
    CpuInfo cpu(cpuid);
    auto cpuBlock = cpu.block();
    cpuBlock[0] = 0;
    auto memoryDisk = memoryDiskBlock(sources.totalMemoryBytes(), sources.firstDiskBytes(), sources.firstDiskSerial());
    auto adapterList = sources.adapters();
    return machineIdFromBlocks(cpuBlock, memoryDisk, adapterBlock(adapterList));
}

std::string bestInterfaceMacText(MachineSources& sources) {
    auto mac = sources.bestInterfaceMac();
    if (!mac) return {};
    return hexPairs(mac->data(), mac->size(), '-', true);
}

SpyInfoFields gatherSpyInfo(MachineSources& sources, const std::array<uint8_t, 6>& moduleSerial,
                            uint32_t clientAddress, uint32_t serverAddress) {
    SpyInfoFields f;
    f.computerName = sources.systemName("computername");
    f.userName = sources.systemName("username");
    f.userDomain = sources.systemName("userdomain");
    f.moduleSerial = moduleSerial;
    f.clientAddress = clientAddress;
    f.serverAddress = serverAddress;
    f.macText = bestInterfaceMacText(sources);
    f.osRecord = sources.osVersionRecord();
    f.is64Bit = sources.is64BitSystem();
    return f;
}

}  // namespace corvan::client
