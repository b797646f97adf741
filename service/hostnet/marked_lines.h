// The lines the service adds to the host's files (the hosts file, the
// resolver configuration) end with the marker "###GIPSDNS", and an undo
// takes out those lines and nothing else: every other byte of the file
// stays as it is, an administrator's edits made meanwhile included. The file
// itself holds what the service added, so an undo after a crash or a
// restart still finds it.
//
// Each instance marks its own lines: the default instance ("corvan") with
// the marker alone, as every release before instances did; any other
// instance with the marker, a blank and its name ("###GIPSDNS vpn2"). An
// undo takes out its own instance's lines only, so two services that share
// the files (two network namespaces without files of their own) never take
// out each other's lines. A marked line whose marker is followed by
// anything but an instance name is the default instance's.
//
// A file whose last line has no line break keeps none: the added lines go
// after a line break, and the last of them ends without one. Taking them out
// takes that line break out too, which gives the file's bytes back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::service::hostnet {

inline constexpr const char* kHostsMarker = "###GIPSDNS";
inline constexpr const char* kDefaultInstance = "corvan";

// A line (without its line break) some instance of the service added: it
// holds the marker.
bool IsMarkedLine(std::string_view line);

// The instance a marked line belongs to (see above); empty for a line
// without the marker.
std::string MarkedLineInstance(std::string_view line);

// What ends the lines `instance` adds: "###GIPSDNS" or "###GIPSDNS <name>".
std::string InstanceMark(std::string_view instance);

// `text` with `lines` (each without a line break) marked, " \t" and the
// instance's mark after each, and put at byte `at`, which is the start of a
// line or the end of the text.
std::string WithMarkedLines(std::string_view text, std::size_t at, const std::vector<std::string>& lines,
                            std::string_view instance = kDefaultInstance);

// `text` without the instance's marked lines; `removed` (when given) counts
// them. Other instances' marked lines stay.
std::string WithoutMarkedLines(std::string_view text, std::size_t* removed = nullptr,
                               std::string_view instance = kDefaultInstance);

}  // namespace corvan::service::hostnet
