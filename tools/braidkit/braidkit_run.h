// The braidkit program: finds GIPS_LOG0.txt ... GIPS_LOG33.txt in a folder,
// merges them (log_merge.h) into GIPS_LOG.txt and reports on the console.
//
// Standard output carries exactly these texts, with no line end after the
// last: "This program merges GIPS logs into one log", "\nPlease Wait",
// "\n%d file to Merge", then "\nFinished" or, when the output cannot be
// written, "\n Cant Open %s for Writing ". Reasons go to standard error.
//
// Exit codes: 0 merged (or nothing to merge); 1 the output could not be
// written (the old output file stays as it was); 2 an input exists but could
// not be opened or read, or was refused (the others are merged).
//
// Inputs are opened read-only, non-blocking and without following links, and
// must be regular files. A file that starts with a UTF-16 byte-order mark
// cannot be keyed and is refused. The output is written to a temporary file
// beside it and renamed over it only after a complete merge.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvan::braidkit {

inline constexpr int kInputCount = 34;  // GIPS_LOG0.txt .. GIPS_LOG33.txt

enum ExitCode : int { kExitOk = 0, kExitOutputFailed = 1, kExitInputFailed = 2 };

struct RunOptions {
    std::filesystem::path folder;  // where the inputs are looked for
    std::filesystem::path output;  // the merged log
    std::size_t readBufferSize = 128 * 1024;
    std::size_t outputBufferSize = 1024 * 1024;
    std::function<void(std::string_view)> out;  // standard output
    std::function<void(std::string_view)> err;  // standard error
    // Reads from an open input; read(2) (retried on EINTR) when empty.
    // Tests use it to inject read errors.
    std::function<std::ptrdiff_t(const std::filesystem::path& input, int fd, char* buffer, std::size_t size)>
        read;
};

int runBraidkit(const RunOptions& options);

}  // namespace corvan::braidkit
