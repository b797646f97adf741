// Writes a whole file so that readers see either the old or the new
// contents, never a half-written or empty file: a temporary file in the same
// folder, fsync, rename over the target (over the file a link names), fsync
// of the folder. The target's permission bits are kept (0644 for a new
// file). A target that is a mount point (a file bound over another) cannot
// be renamed over; it is rewritten in place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvan::service::hostnet {

bool ReplaceFile(const std::filesystem::path& target, std::string_view contents, std::string& error);

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::filesystem::path& file, std::string& contents);

}  // namespace corvan::service::hostnet
