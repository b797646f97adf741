#include "service/engine/statistics.h"

#include <ctime>

#include "service/base/address.h"

namespace corvan::service {

namespace {

template <typename... A>
std::string fmt(const char* format, A... args) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, args...);
    return buf;
}

}  // namespace

bool StatisticsDumper::dump(const EngineCounters& counters, const StatisticsCounts& c, int workers, ServiceLog& log,
                            std::FILE* console, std::chrono::steady_clock::time_point now) {
    if (++calls_ < kEvery) return false;
    calls_ = 0;
    const auto number = static_cast<long long>(number_.fetch_add(1, std::memory_order_relaxed) + 1);
    const auto exceptions = static_cast<long long>(counters.exceptions.load(std::memory_order_relaxed));
    const uint64_t in = counters.inboundBytes.load(std::memory_order_relaxed);
    const uint64_t out = counters.outboundBytes.load(std::memory_order_relaxed);

    console_ = fmt("\n%lld %lld __ CPU %-3d", number, exceptions, workers);
    const bool toLog = log.engineLogOn();
    if (toLog) {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char when[32];
        std::strftime(when, sizeof when, "%m/%d/%y %H:%M:%S", &tm);
        log.write(0, fmt("\n[%s]", when));
        log.write(0, fmt(" Stat: %lld F:%lld CPU %-3d", number, exceptions, workers));
    }

    // Bit rates since the previous block.
    double inRate = 0, outRate = 0;
    if (havePrevious_) {
        double seconds = std::chrono::duration<double>(now - previous_).count();
        if (seconds > 0) {
            inRate = static_cast<double>(in - previousIn_) / seconds * 8;
            outRate = static_cast<double>(out - previousOut_) / seconds * 8;
        }
    }
    havePrevious_ = true;
    previous_ = now;
    previousIn_ = in;
    previousOut_ = out;

    struct Item {
        const char* consoleForm;
        const char* logForm;
        bool rate;
        double r;
        long long v;
    };
    auto ll = [](uint64_t v) { return static_cast<long long>(v); };
    const Item items[] = {
        {" \nIRate: %9.0f", " IRate: %9.0f", true, inRate, 0},
        {" ORate: %9.0f", " ORate: %9.0f", true, outRate, 0},
        {" IORate: %9.0f", " IORate: %9.0f", true, inRate + outRate, 0},
        {"\n Queue_Len: %-6lld", " Queue_Len: %-6lld", false, 0, ll(c.queueLength)},
        {" Total:%-10lld", " Total: %-10lld", false, 0, ll(counters.packets.load(std::memory_order_relaxed))},
        {" RouteNo: %-6lld", " RouteNo: %-6lld", false, 0, ll(c.routes)},
        {"\n HIBytes: %-lld", " HIBytes: %-lld", false, 0, ll(in >> 32)},
        {" LIBytes: %-lld", " LIBytes: %-lld", false, 0, ll(in)},
        {" HOBytes: %-lld", " HOBytes: %-lld", false, 0, ll(out >> 32)},
        {" LOBytes: %-lld", " LOBytes: %-lld", false, 0, ll(out)},
        {"\n SPINUM: %-5lld", " SPINUM: %-5lld", false, 0, ll(c.spiEntries)},
        {" GIS: %-5lld", " GIS: %-5lld", false, 0, ll(c.inboundPolicies)},
        {" GOS: %-5lld", " GOS: %-5lld", false, 0, ll(c.outboundPolicies)},
        {" SIS: %-5lld", " SIS: %-5lld", false, 0, ll(c.siAddresses)},
        {" SOS: %-5lld", " SOS: %-5lld", false, 0, ll(c.soAddresses)},
        {" DIS: %-5lld", " DIS: %-5lld", false, 0, ll(c.diAddresses)},
        {" DOS: %-5lld", " DOS: %-5lld", false, 0, ll(c.doAddresses)},
        {"\n IPbounches: %-5lld", " IPbounches: %-5lld", false, 0, ll(c.owners)},
        {" State: %-6lld", " State: %-6lld", false, 0, ll(c.spadGeneration)},
        {" Cache: %-6lld", " Cache: %-6lld", false, 0, ll(c.cacheEntries)},
        // Where packets were lost, on a line of its own after the tables' items.
        {"\n Lost: WireIn %-lld", " Lost: WireIn %-lld", false, 0, ll(c.lostWireIn)},
        {" StackIn %-lld", " StackIn %-lld", false, 0, ll(c.lostStackIn)},
        {" Kit %-lld", " Kit %-lld", false, 0, ll(c.lostKitQueue)},
        {" Queue %-lld", " Queue %-lld", false, 0, ll(c.lostQueue)},
        {" Gate %-lld", " Gate %-lld", false, 0, ll(c.lostGate)},
        {" Sends %-lld", " Sends %-lld", false, 0, ll(c.lostSends)},
    };
    for (const auto& item : items) {
        console_ += item.rate ? fmt(item.consoleForm, item.r) : fmt(item.consoleForm, item.v);
        if (toLog) log.write(0, item.rate ? fmt(item.logForm, item.r) : fmt(item.logForm, item.v));
    }
    if (console) {
        std::fputs(console_.c_str(), console);
        std::fflush(console);
    }
    return true;
}

void LogPolicyNo(ServiceLog& log, uint32_t policyNumber, int worker, bool hit) {
    if (worker < 0 ? !log.engineLogOn() : !log.packetLogOn(worker)) return;
    int index = worker < 0 ? 0 : worker + 1;
    log.write(index, fmt(" POLNO-%d", static_cast<int>(policyNumber)));
    log.write(index, hit ? " H" : " M");
}

void LogPacketLine(ServiceLog& log, int worker, const PacketLineView& p, bool header,
                   std::atomic<uint64_t>& lineCounter) {
    if (!log.packetLogOn(worker)) return;
    const int index = worker + 1;
    auto ip = [](uint32_t a) { return FormatIpv4(a); };
    if (header) {
        const auto n = static_cast<long long>(lineCounter.fetch_add(1, std::memory_order_relaxed) + 1);
        log.write(index, fmt("%-8lld", n));
        log.write(index, fmt("%02x%02x ", p.destinationMac[4], p.destinationMac[5]));
        log.write(index, fmt("%02x%02x ", p.sourceMac[4], p.sourceMac[5]));
    }
    if (!p.ipv4) {
        log.write(index, p.received ? "E I  " : "E  O ");
        log.write(index, fmt("  L   P  %-16s", ip(p.otherSource).c_str()));
        log.write(index, fmt("%-16s", ip(p.otherDestination).c_str()));
        log.write(index, fmt("%d", p.ethertype));
        return;
    }
    if (header) log.write(index, p.received ? "I I  " : "I  O ");
    log.write(index, fmt("%-5d", p.totalLength));
    log.write(index, fmt("%-4d", p.protocol));
    log.write(index, fmt("%-16s", ip(p.source).c_str()));
    log.write(index, fmt("%-16s", ip(p.destination).c_str()));
    const bool first = p.fragmentOffsetBytes == 0;
    std::string mark = fmt("%s%s%s%s ", p.dontFragment ? "D" : "", p.moreFragments ? "M" : "", first ? "F" : "",
                           !first && !p.dontFragment && !p.moreFragments ? "N" : "");
    log.write(index, fmt("%4s", mark.c_str()));
    log.write(index, fmt("%-5d", p.fragmentOffsetBytes));
    if (first && p.protocol == 1)
        log.write(index, fmt("ct=x  %-6x", p.icmpType * 256 + p.icmpCode));
    else if (first && (p.protocol == 6 || p.protocol == 17))
        log.write(index, fmt("%-6d", p.sourcePort) + fmt("%-6d", p.destinationPort));
    else
        log.write(index, std::string(11, ' '));
}

void LogPacketLine(ServiceLog& log, int worker, const PacketLineView& p) {
    std::atomic<uint64_t> unused{0};
    LogPacketLine(log, worker, p, false, unused);
}

}  // namespace corvan::service
