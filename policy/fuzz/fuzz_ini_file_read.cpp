// Reads arbitrary bytes as a ModernPolicy.ini file. The first byte picks
// whether the rest is the file's bytes or the ini text sealed into a valid
// envelope (so the text parser runs behind the container's checks).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "policy/fuzz/fuzz_files.h"
#include "policy/modern_policy_ini_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan::policy;
    if (size == 0) return 0;
    static const std::filesystem::path folder = fuzzing::scratchFolder("corvan-fuzz-ini");
    fuzzing::writeFuzzFile(folder / kModernPolicyFileName, data, size);
    ModernPolicyIniStore store(folder, fuzzing::kFuzzPassword);
    (void)store.readAll();
    return 0;
}
