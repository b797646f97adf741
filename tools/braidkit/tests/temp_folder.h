// A private temporary folder for one test, removed with its contents, and
// small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/braidkit/braidkit_run.h"

namespace corvan::braidkit::testing {

class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/braidkit-test-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// runBraidkit with the console captured.
struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline Run runIn(const std::filesystem::path& folder, RunOptions options = {}) {
    Run run;
    options.folder = folder;
    if (options.output.empty()) options.output = folder / "GIPS_LOG.txt";
    options.out = [&run](std::string_view text) { run.out.append(text); };
    options.err = [&run](std::string_view text) { run.err.append(text); };
    run.exitCode = runBraidkit(options);
    return run;
}

}  // namespace corvan::braidkit::testing
