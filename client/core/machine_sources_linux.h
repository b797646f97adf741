// Machine facts from Linux: sysinfo for memory, sysfs and HDIO_GET_IDENTITY
// for the first disk, getifaddrs for the adapters, a connected UDP socket
// that sends nothing for the interface that routes to a public address, and
// uname for the operating-system record.
#pragma once

#include <string>

#include "client/core/machine_id.h"

namespace corvan::client {

// The public address whose route picks the SpyInfo MAC (a well-known public
// DNS server; the caller may pass another).
inline constexpr const char* kDefaultRouteProbeAddress = "8.8.8.8";

class LinuxMachineSources : public MachineSources {
public:
    explicit LinuxMachineSources(std::string probeAddress = kDefaultRouteProbeAddress,
                                 std::string sysBlockDir = "/sys/block", std::string devDir = "/dev");

    uint64_t totalMemoryBytes() override;
    std::optional<uint64_t> firstDiskBytes() override;
    std::optional<std::string> firstDiskSerial() override;
    std::vector<AdapterRecord> adapters() override;
    std::optional<std::array<uint8_t, 6>> bestInterfaceMac() override;
    std::array<uint8_t, kOsRecordSize> osVersionRecord() override;
    bool is64BitSystem() override;
    std::string systemName(const std::string& which) override;

    // The first physical disk under the sysfs block directory: the first by
    // name among sd*, hd*, vd*, xvd*, nvme* and mmcblk* devices; empty if none.
    std::string firstDiskName() const;

private:
    std::string probeAddress_;
    std::string sysBlockDir_;
    std::string devDir_;
};

// The 156-byte version record from uname's fields: size 156, major, minor
// and build from the release ("6.1.0-..." gives 6, 1, 0), platform 2, the
// system name and version as the 128-byte service-pack text, product type 1.
std::array<uint8_t, kOsRecordSize> osRecordFromUname(const std::string& sysname, const std::string& release,
                                                      const std::string& version);

// 1 for the machine names of 64-bit architectures the record counts as
// such (x86_64, ia64, alpha), else 0.
bool is64BitMachine(const std::string& machine);

}  // namespace corvan::client
