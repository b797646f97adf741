// braidkit [FOLDER [OUTPUT]]: merges FOLDER/GIPS_LOG0.txt .. GIPS_LOG33.txt
// into OUTPUT. FOLDER defaults to the service's log folder, OUTPUT to
// FOLDER/GIPS_LOG.txt. -h or --help prints the usage and exits with 0; any
// other word that begins with "-" is an option braidkit does not know and
// is refused (exit 2) rather than taken for a folder; after "--" every word
// is a path.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "tools/braidkit/braidkit_run.h"

namespace {

constexpr const char* kUsage = "usage: braidkit [FOLDER [OUTPUT]]\n";
constexpr const char* kHelp =
    "usage: braidkit [FOLDER [OUTPUT]]\n"
    "Merges the service's logs GIPS_LOG0.txt .. GIPS_LOG33.txt of FOLDER (default:\n"
    "the service's log folder) into OUTPUT (default: FOLDER/GIPS_LOG.txt) in the\n"
    "order of their line numbers. Exit status 0 merged or nothing to merge, 1 the\n"
    "output could not be written, 2 an input could not be read or a usage error.\n"
    "  -h, --help  this text\n"
    "  --          the words after it are paths, even when they begin with \"-\"\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace corvan::braidkit;
    std::vector<std::string> paths;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (word == "-h" || word == "--help")) {
            std::fputs(kHelp, stdout);
            return kExitOk;
        } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
            std::fprintf(stderr, "braidkit: unknown option %s\n%s", argv[i], kUsage);
            return kExitInputFailed;
        } else {
            paths.emplace_back(word);
        }
    }
    if (paths.size() > 2) {
        std::fputs(kUsage, stderr);
        return kExitInputFailed;
    }
    RunOptions options;
    options.folder = !paths.empty() ? std::filesystem::path(paths[0]) : corvan::platform::Paths::logDir();
    options.output = paths.size() > 1 ? std::filesystem::path(paths[1]) : options.folder / "GIPS_LOG.txt";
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
