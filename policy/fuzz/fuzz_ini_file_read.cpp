// Reads arbitrary bytes as a ModernPolicy.ini file. The first byte picks
// whether the rest is the file's bytes or the ini text sealed into a valid
// envelope (so the text parser runs behind the container's checks).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "policy/modern_policy_ini_store.h"
#include "policy/policy_envelope.h"

namespace {

constexpr const char* kPassword = "fuzz password";

// A folder inside the working directory, which the fuzz run's driver
// removes (libFuzzer may end the process without running destructors).
const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        const auto path = std::filesystem::current_path() / "corvan-fuzz-ini";
        std::filesystem::create_directories(path);
        return path;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan::policy;
    if (size == 0) return 0;
    std::vector<std::uint8_t> content(data + 1, data + size);
    if ((data[0] & 1) != 0) content = sealEnvelope(content, kPassword);
    {
        std::ofstream out(folder() / kModernPolicyFileName, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    ModernPolicyIniStore store(folder(), kPassword);
    (void)store.readAll();
    return 0;
}
