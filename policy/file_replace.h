// Whole-file replacement for the policy stores: the new content goes to a
// temporary file in the target's folder, is flushed to disk and renamed
// over the target, so that readers see either the old or the new file and
// never a partly written one. The new file is 0640 to the lock group from
// its first byte (platform/state_folder.h): the policies it holds carry keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace corvan::policy {

// Writes data as the whole content of target. On failure the target is as
// it was, no temporary file stays behind, and errorCode (when given) holds
// the errno of the failed step.
bool replaceFile(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                 int* errorCode = nullptr);

// Reads a whole file; false when it cannot be opened or read.
bool readWholeFile(const std::filesystem::path& file, std::string& out);

}  // namespace corvan::policy
