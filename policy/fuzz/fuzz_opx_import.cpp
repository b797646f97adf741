// Imports arbitrary bytes as a *.opx export file. The first byte picks
// whether the rest is the file's bytes or the records' payload sealed into
// a valid envelope (so the import's record checks run on arbitrary records).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "policy/policy_envelope.h"
#include "policy/policy_repository.h"
#include "policy/token_policy_db.h"

namespace {

constexpr const char* kPassword = "fuzz password";

// A folder inside the working directory, which the fuzz run's driver
// removes (libFuzzer may end the process without running destructors).
const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        const auto path = std::filesystem::current_path() / "corvan-fuzz-opx";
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
    const std::filesystem::path file = folder() / "import.opx";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    const std::string name = file.string();
    const std::u16string wide(name.begin(), name.end());
    Policy_File_Repository repo{std::string_view(kPassword)};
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
