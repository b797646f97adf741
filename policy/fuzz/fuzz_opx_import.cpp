// Imports arbitrary bytes as a *.opx export file. The first byte picks
// whether the rest is the file's bytes or the records' payload sealed into
// a valid envelope (so the import's record checks run on arbitrary records).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "policy/fuzz/fuzz_files.h"
#include "policy/policy_repository.h"
#include "policy/token_policy_db.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvan::policy;
    if (size == 0) return 0;
    static const std::filesystem::path folder = fuzzing::scratchFolder("corvan-fuzz-opx");
    const std::filesystem::path file = folder / "import.opx";
    fuzzing::writeFuzzFile(file, data, size);
    const std::string name = file.string();
    const std::u16string wide(name.begin(), name.end());
    Policy_File_Repository repo{std::string_view(fuzzing::kFuzzPassword)};
    char errorText[kErrorTextSize] = {};
    if (!repo.setFileName(wide.c_str()) || !repo.openFile(true, errorText)) std::abort();
    std::vector<PolicyPublicStruct> out;
    if (repo.loadPolicies(&out, errorText)) {
        // Whatever an import keeps, a token file reads back.
        for (const auto& record : out) {
            if (!TokenPolicyDb::readBackFault(record).empty()) std::abort();
        }
    }
    return 0;
}
