// The lines the service adds to the host's files (the hosts file, the
// resolver configuration) end with the marker "###GIPSDNS", and an undo
// takes out those lines and nothing else: every other byte of the file
// stays as it is, an administrator's edits made meanwhile included. The file
// itself holds what the service added, so an undo after a crash or a
// restart still finds it.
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

// A line (without its line break) the service added: it holds the marker.
bool IsMarkedLine(std::string_view line);

// `text` with `lines` (each without a line break) marked, " \t###GIPSDNS"
// after each, and put at byte `at`, which is the start of a line or the end
// of the text.
std::string WithMarkedLines(std::string_view text, std::size_t at, const std::vector<std::string>& lines);

// `text` without its marked lines; `removed` (when given) counts them.
std::string WithoutMarkedLines(std::string_view text, std::size_t* removed = nullptr);

}  // namespace corvan::service::hostnet
