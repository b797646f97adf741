// Volatile process and system state, sampled as fixed-size records of
// little-endian 64-bit and 32-bit counters for entropy collection. The values
// come from clock_gettime, getrusage, sysinfo, /proc/stat and the process and
// thread ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvan::platform {

// Milliseconds since boot, wrapping at 2^32: the system tick count.
uint32_t tickCount();

// The calling process's and thread's state:
//   0  pid, tid, ppid, tick count                                  4 x u32
//  16  clocks in ns: monotonic, realtime, monotonic raw, boot time  4 x u64
//  48  CPU time in ns: thread, process                              2 x u64
//  64  process usage: user ns, system ns, minor and major faults,
//      voluntary and involuntary switches, peak resident size       7 x u64
// 120  thread usage: user ns, system ns, minor faults, voluntary
//      and involuntary switches                                     5 x u64
// 160  addresses: a stack variable, the output buffer               2 x u64
// 176  memory: free, shared and buffer RAM, free swap, processes    5 x u64
// 216  uptime in seconds                                            1 x u32
constexpr std::size_t kProcessStateSize = 220;
void sampleProcessState(uint8_t* out);

// Machine-wide state, in four records:
//   0  performance (312 bytes): /proc/stat's total CPU line (10 x u64);
//      context switches, boot time, forks, running and blocked processes,
//      interrupt and soft-interrupt totals (7 x u64); sysinfo's uptime,
//      three loads, total/free/shared/buffer RAM, total/free swap,
//      processes, total/free high memory and unit (14 x u64); user, system,
//      idle and I/O-wait times of CPUs 0 and 1 (8 x u64, zero when absent)
// 312  time (48 bytes): realtime, boot time, monotonic, monotonic raw, TAI
//      and process CPU clocks in ns (6 x u64)
// 360  current processor (48 bytes): user, nice, system, idle, I/O-wait and
//      interrupt times of the CPU this thread runs on (6 x u64)
// 408  interrupts (16 bytes): soft-interrupt and steal times of that CPU
//      (2 x u64)
constexpr std::size_t kSystemInfoSize = 424;

enum class SystemInfoStatus { Ok, ProcStatUnavailable, SysinfoFailed };

// Keeps /proc/stat open between samples; one sampler per thread at a time.
class SystemInfoSampler {
public:
    SystemInfoSampler() = default;
    ~SystemInfoSampler();
    SystemInfoSampler(const SystemInfoSampler&) = delete;
    SystemInfoSampler& operator=(const SystemInfoSampler&) = delete;

    SystemInfoStatus sample(uint8_t* out);

private:
    bool readProcStat();

    int fd_ = -1;
    std::vector<char> text_;
    std::size_t length_ = 0;
};

}  // namespace corvan::platform
