// File set-up shared by the fuzz targets that read policy files from disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "policy/policy_envelope.h"

namespace corvan::policy::fuzzing {

inline constexpr const char* kFuzzPassword = "fuzz password";

// A folder inside the working directory, which the fuzz run's driver
// removes (libFuzzer may end the process without running destructors).
inline std::filesystem::path scratchFolder(const char* name) {
    const auto path = std::filesystem::current_path() / name;
    std::filesystem::create_directories(path);
    return path;
}

// Writes the input after its first byte to `file`. With bit 0 of the first
// byte set the bytes are first sealed into a valid envelope under
// kFuzzPassword, so that the parser behind the container's checks runs on
// arbitrary content. `size` must be at least 1.
inline void writeFuzzFile(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> content(data + 1, data + size);
    if ((data[0] & 1) != 0) content = sealEnvelope(content, kFuzzPassword);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

}  // namespace corvan::policy::fuzzing
