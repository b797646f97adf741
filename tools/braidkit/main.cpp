// braidkit [FOLDER [OUTPUT]]: merges FOLDER/GIPS_LOG0.txt .. GIPS_LOG33.txt
// into OUTPUT. FOLDER defaults to the service's log folder, OUTPUT to
// FOLDER/GIPS_LOG.txt.
#include <cstdio>
#include <string_view>

#include "platform/paths.h"
#include "tools/braidkit/braidkit_run.h"

int main(int argc, char** argv) {
    using namespace corvan::braidkit;
    if (argc > 3) {
        std::fputs("usage: braidkit [FOLDER [OUTPUT]]\n", stderr);
        return kExitInputFailed;
    }
    RunOptions options;
    options.folder = argc > 1 ? std::filesystem::path(argv[1]) : corvan::platform::Paths::logDir();
    options.output = argc > 2 ? std::filesystem::path(argv[2]) : options.folder / "GIPS_LOG.txt";
    options.out = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    options.err = [](std::string_view text) {
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stderr);
    };
    return runBraidkit(options);
}
