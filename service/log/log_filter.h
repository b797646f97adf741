// The log filter: which packets the workers write to their logs, and whether
// the engine logs its own events. Read from LogFilter.txt, words separated
// by white space:
//
//   JUST_PACKET_EVENTS                     the engine's own events are not logged
//   LOGFILTER dir src dst proto sport dport one entry: dir IN, OUT or anything
//                                          (any); addresses dotted or 0 (any);
//                                          then three decimal numbers, 0 = any
//   any other word                         the rest of its line is skipped
//
// A filter is immutable once loaded: the log replaces the whole snapshot,
// so a worker matching a packet never sees one half rebuilt or freed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace corvan::service {

enum class PacketDirection : uint32_t { Any = 0, Inbound = 1, Outbound = 2 };

struct LogFilterEntry {
    PacketDirection direction = PacketDirection::Any;
    uint32_t source = 0;       // network byte order, 0 any
    uint32_t destination = 0;  // network byte order, 0 any
    uint32_t protocol = 0;     // 0 any (ports are then not looked at)
    uint32_t sourcePort = 0;   // host byte order, 0 any
    uint32_t destinationPort = 0;
};

// What the filter looks at in a packet.
struct FilterPacket {
    bool received = false;  // came from the network (else the local stack sent it)
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t protocol = 0;
    uint32_t sourcePort = 0;
    uint32_t destinationPort = 0;
};

struct LogFilter {
    bool loaded = false;  // not loaded: no packet matches
    bool engineEvents = true;
    std::vector<LogFilterEntry> entries;

    // LoadLogFilter: nullopt-like empty filter (loaded = false) when the file
    // does not exist or is not a regular file (then `note` says what it is).
    static LogFilter load(const std::filesystem::path& file, std::string* note = nullptr);
    static LogFilter parse(std::string_view text);
    // LogFilterMatch.
    bool match(const FilterPacket& p) const;
};

}  // namespace corvan::service
