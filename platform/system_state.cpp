#include "platform/system_state.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace corvan::platform {

namespace {

class Writer {
public:
    explicit Writer(uint8_t* out) : out_(out) {}
    void u32(uint64_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    std::size_t offset() const { return offset_; }

private:
    void put(uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out_[offset_++] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint8_t* out_;
    std::size_t offset_ = 0;
};

uint64_t clockNs(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t timevalNs(const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000000u + static_cast<uint64_t>(tv.tv_usec) * 1000u;
}

// Reads up to max unsigned numbers following the line's label.
std::size_t parseNumbers(std::string_view rest, uint64_t* values, std::size_t max) {
    std::size_t n = 0;
    const char* p = rest.data();
    const char* end = rest.data() + rest.size();
    while (n < max) {
        while (p < end && *p == ' ') ++p;
        if (p >= end) break;
        auto [next, ec] = std::from_chars(p, end, values[n]);
        if (ec != std::errc()) break;
        ++n;
        p = next;
    }
    return n;
}

struct ProcStat {
    std::array<uint64_t, 10> total{};
    std::array<std::array<uint64_t, 10>, 2> first{};  // cpu0, cpu1
    std::array<uint64_t, 10> current{};               // the CPU this thread runs on
    uint64_t ctxt = 0, btime = 0, processes = 0, running = 0, blocked = 0, intr = 0, softirq = 0;
};

void parseProcStat(std::string_view text, int currentCpu, ProcStat& st) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        const std::string_view label = line.substr(0, space);
        const std::string_view rest = line.substr(space);
        uint64_t one = 0;
        if (label == "cpu") {
            parseNumbers(rest, st.total.data(), st.total.size());
        } else if (label.size() > 3 && label.substr(0, 3) == "cpu") {
            int index = -1;
            const auto parsed = std::from_chars(label.data() + 3, label.data() + label.size(), index);
            if (parsed.ec != std::errc()) continue;
            if (index == 0 || index == 1) parseNumbers(rest, st.first[index].data(), 10);
            if (index == currentCpu) parseNumbers(rest, st.current.data(), 10);
        } else if (parseNumbers(rest, &one, 1) == 1) {
            if (label == "ctxt")
                st.ctxt = one;
            else if (label == "btime")
                st.btime = one;
            else if (label == "processes")
                st.processes = one;
            else if (label == "procs_running")
                st.running = one;
            else if (label == "procs_blocked")
                st.blocked = one;
            else if (label == "intr")
                st.intr = one;
            else if (label == "softirq")
                st.softirq = one;
        }
    }
}

}  // namespace

uint32_t tickCount() {
    return static_cast<uint32_t>(clockNs(CLOCK_MONOTONIC) / 1000000u);
}

void sampleProcessState(uint8_t* out) {
    Writer w(out);
    w.u32(static_cast<uint32_t>(getpid()));
    w.u32(static_cast<uint32_t>(syscall(SYS_gettid)));
    w.u32(static_cast<uint32_t>(getppid()));
    w.u32(tickCount());
    w.u64(clockNs(CLOCK_MONOTONIC));
    w.u64(clockNs(CLOCK_REALTIME));
    w.u64(clockNs(CLOCK_MONOTONIC_RAW));
    w.u64(clockNs(CLOCK_BOOTTIME));
    w.u64(clockNs(CLOCK_THREAD_CPUTIME_ID));
    w.u64(clockNs(CLOCK_PROCESS_CPUTIME_ID));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    w.u64(timevalNs(ru.ru_utime));
    w.u64(timevalNs(ru.ru_stime));
    w.u64(static_cast<uint64_t>(ru.ru_minflt));
    w.u64(static_cast<uint64_t>(ru.ru_majflt));
    w.u64(static_cast<uint64_t>(ru.ru_nvcsw));
    w.u64(static_cast<uint64_t>(ru.ru_nivcsw));
    w.u64(static_cast<uint64_t>(ru.ru_maxrss));
    rusage tu{};
    getrusage(RUSAGE_THREAD, &tu);
    w.u64(timevalNs(tu.ru_utime));
    w.u64(timevalNs(tu.ru_stime));
    w.u64(static_cast<uint64_t>(tu.ru_minflt));
    w.u64(static_cast<uint64_t>(tu.ru_nvcsw));
    w.u64(static_cast<uint64_t>(tu.ru_nivcsw));
    int local = 0;
    w.u64(reinterpret_cast<uintptr_t>(&local));
    w.u64(reinterpret_cast<uintptr_t>(out));
    struct sysinfo si {};
    sysinfo(&si);
    w.u64(si.freeram);
    w.u64(si.sharedram);
    w.u64(si.bufferram);
    w.u64(si.freeswap);
    w.u64(si.procs);
    w.u32(static_cast<uint32_t>(si.uptime));
}

SystemInfoSampler::~SystemInfoSampler() {
    if (fd_ >= 0) close(fd_);
}

bool SystemInfoSampler::readProcStat() {
    if (fd_ < 0) {
        fd_ = open("/proc/stat", O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return false;
    }
    if (text_.empty()) text_.resize(8192);
    // The kernel renders the file afresh on every read from offset 0.
    if (lseek(fd_, 0, SEEK_SET) != 0) return false;
    length_ = 0;
    for (;;) {
        if (length_ == text_.size()) text_.resize(text_.size() * 2);
        const ssize_t got = read(fd_, text_.data() + length_, text_.size() - length_);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        length_ += static_cast<std::size_t>(got);
    }
    return length_ > 0;
}

SystemInfoStatus SystemInfoSampler::sample(uint8_t* out) {
    if (!readProcStat()) return SystemInfoStatus::ProcStatUnavailable;
    struct sysinfo si {};
    if (sysinfo(&si) != 0) return SystemInfoStatus::SysinfoFailed;
    ProcStat st;
    parseProcStat(std::string_view(text_.data(), length_), sched_getcpu(), st);

    Writer w(out);
    for (uint64_t v : st.total) w.u64(v);
    for (uint64_t v : {st.ctxt, st.btime, st.processes, st.running, st.blocked, st.intr, st.softirq})
        w.u64(v);
    w.u64(static_cast<uint64_t>(si.uptime));
    for (unsigned long load : si.loads) w.u64(load);
    for (uint64_t v : {si.totalram, si.freeram, si.sharedram, si.bufferram, si.totalswap, si.freeswap})
        w.u64(v);
    w.u64(si.procs);
    w.u64(si.totalhigh);
    w.u64(si.freehigh);
    w.u64(si.mem_unit);
    // /proc/stat's per-CPU columns: user nice system idle iowait irq softirq steal ...
    for (const auto& cpu : st.first) {
        for (int column : {0, 2, 3, 4}) w.u64(cpu[column]);
    }
    for (clockid_t id : {CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_TAI,
                         CLOCK_PROCESS_CPUTIME_ID}) {
        w.u64(clockNs(id));
    }
    for (int column : {0, 1, 2, 3, 4, 5}) w.u64(st.current[column]);
    w.u64(st.current[6]);
    w.u64(st.current[7]);
    return SystemInfoStatus::Ok;
}

}  // namespace corvan::platform
