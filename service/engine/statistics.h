// The engine's statistics block and listing lines. DumpStatistics runs on
// every engine tick that does not restart the engine and writes a block on
// every fifth call: to the console (when the service runs in the
// foreground) and to the engine log. Counts are read without locks; they
// are diagnostics, not accounting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "service/log/service_log.h"

namespace corvan::service {

// Counters the packet path adds to (kept across restarts).
struct EngineCounters {
    std::atomic<uint64_t> inboundBytes{0};
    std::atomic<uint64_t> outboundBytes{0};
    std::atomic<uint64_t> packets{0};     // dispatched since the start
    std::atomic<uint64_t> exceptions{0};  // packet-path exceptions (EX.txt)
    std::atomic<uint64_t> clearedPackets{0};  // queued packets a restart or stop freed unsent
    // Packets the in-order gates of associations dropped at their cap.
    std::atomic<uint64_t> gateDropped{0};
};

// Bytes through tunnels (each packet counted with its IPv4 total length),
// split by owner id: 0 in the 32-bit counters, any other in the 64-bit
// ones. Only the outbound stage adds to them.
struct TunnelByteSnapshot {
    uint32_t fromTunnel = 0;  // Forward traffic that came out of a tunnel, owner 0
    uint32_t intoTunnel = 0;  // Apply traffic sent into a tunnel, owner 0
    uint64_t ownerFromTunnel = 0;
    uint64_t ownerIntoTunnel = 0;
};
class TunnelByteCounters {
public:
    void addFromTunnel(uint32_t owner, uint32_t bytes) {
        if (owner == 0)
            fromTunnel_.fetch_add(bytes, std::memory_order_relaxed);
        else
            ownerFromTunnel_.fetch_add(bytes, std::memory_order_relaxed);
    }
    void addIntoTunnel(uint32_t owner, uint32_t bytes) {
        if (owner == 0)
            intoTunnel_.fetch_add(bytes, std::memory_order_relaxed);
        else
            ownerIntoTunnel_.fetch_add(bytes, std::memory_order_relaxed);
    }
    // The mailbox thread zeroes the owner-0 receive counter when it starts.
    void resetFromTunnel() { fromTunnel_.store(0, std::memory_order_relaxed); }
    TunnelByteSnapshot snapshot() const {
        return {fromTunnel_.load(std::memory_order_relaxed), intoTunnel_.load(std::memory_order_relaxed),
                ownerFromTunnel_.load(std::memory_order_relaxed), ownerIntoTunnel_.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<uint32_t> fromTunnel_{0};
    std::atomic<uint32_t> intoTunnel_{0};
    std::atomic<uint64_t> ownerFromTunnel_{0};
    std::atomic<uint64_t> ownerIntoTunnel_{0};
};

// Sizes of the engine's tables at the moment of the block.
struct StatisticsCounts {
    uint64_t queueLength = 0;
    uint64_t routes = 0;
    uint64_t spiEntries = 0;
    uint64_t inboundPolicies = 0;   // GIS
    uint64_t outboundPolicies = 0;  // GOS
    uint64_t siAddresses = 0;
    uint64_t soAddresses = 0;
    uint64_t diAddresses = 0;
    uint64_t doAddresses = 0;
    uint64_t owners = 0;  // IPbounches
    uint64_t spadGeneration = 0;
    uint64_t cacheEntries = 0;
    // Packets lost on the packet path since the capture was made, by place,
    // in the order a packet meets them: before the kit took the frame (the
    // wire side's receive buffer, the stack side's device queue), the kit's
    // adapter queue, the engine's queue, the in-order gates' caps, and frames
    // the kit refused to send.
    uint64_t lostWireIn = 0;
    uint64_t lostStackIn = 0;
    uint64_t lostKitQueue = 0;
    uint64_t lostQueue = 0;
    uint64_t lostGate = 0;
    uint64_t lostSends = 0;
};

class StatisticsDumper {
public:
    static constexpr int kEvery = 5;

    // One call per tick; true when this call wrote a block. `console` may be null.
    bool dump(const EngineCounters& counters, const StatisticsCounts& counts, int workers, ServiceLog& log,
              std::FILE* console, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    // The console text of the last block (for tests and the -r console).
    const std::string& lastConsoleText() const { return console_; }
    // Blocks written so far; any thread may ask.
    uint64_t blocks() const { return number_.load(std::memory_order_relaxed); }

private:
    int calls_ = 0;
    std::atomic<uint64_t> number_{0};
    bool havePrevious_ = false;
    std::chrono::steady_clock::time_point previous_{};
    uint64_t previousIn_ = 0;
    uint64_t previousOut_ = 0;
    std::string console_;
};

// What a packet line shows of a packet (the dispatch fills it from its
// parsed view). Addresses in network byte order, ports in host order.
struct PacketLineView {
    bool received = false;  // from the network; else sent by the local stack
    bool ipv4 = true;
    uint8_t destinationMac[6] = {};
    uint8_t sourceMac[6] = {};
    uint16_t totalLength = 0;
    uint8_t protocol = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
    bool dontFragment = false;
    bool moreFragments = false;
    uint16_t fragmentOffsetBytes = 0;
    uint8_t icmpType = 0;
    uint8_t icmpCode = 0;
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    // Other frames: the addresses at the descriptor's offsets 32 and 44 (for
    // ARP the sender and target IPv4 addresses) and the ethertype.
    uint32_t otherSource = 0;
    uint32_t otherDestination = 0;
    uint16_t ethertype = 0;
};

// LogPacketLine: one packet as pieces of worker w's current log line, only
// while logging is on and the worker's packet flag is set. `lineCounter` is
// the engine's packet line counter (the first line is 1).
void LogPacketLine(ServiceLog& log, int worker, const PacketLineView& p, bool header,
                   std::atomic<uint64_t>& lineCounter);
// The same without the header: a packet's second line on the current log
// line, as for the inner packet of a tunnel packet.
void LogPacketLine(ServiceLog& log, int worker, const PacketLineView& p);

// LogPolicyNo: " POLNO-%d" and " H" (cache hit) or " M" to worker w's log,
// or to the engine log for w = -1.
void LogPolicyNo(ServiceLog& log, uint32_t policyNumber, int worker, bool hit);

}  // namespace corvan::service
