// Cross-check against GNU sort's merge in the same order:
// LC_ALL=C sort -m -s -n -k1,1 --batch-size=34 (numeric key of the first
// field, ties to the earlier file), on generated service-like logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tools/braidkit/tests/merge_model.h"
#include "tools/braidkit/tests/temp_folder.h"

namespace corvan::braidkit {
namespace {

using testing::readFile;
using testing::runIn;
using testing::TempFolder;
using testing::writeFile;

// Logs the way the service writes them: one counter for all files, the
// number and a blank at the start of each line, the first line and marker
// lines without a number, the next number dangling at the end of each file;
// and the odd things found in real ones: ties, CR LF, NUL bytes, blank
// lines, blanks before the number, large numbers, lines longer than the read
// buffer.
std::vector<std::string> generateLogs(std::uint64_t seed, int files, int lines) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> logs(static_cast<std::size_t>(files));
    for (int f = 0; f < files; ++f)
        logs[static_cast<std::size_t>(f)] = "GIPS log of thread " + std::to_string(f) + "\n";
    std::uint64_t counter = 0;
    for (int l = 0; l < lines; ++l) {
        std::string& log = logs[rng() % logs.size()];
        const auto kind = rng() % 100;
        const std::string number = std::to_string(counter);
        if (kind < 70) {
            log += number + " GetPacket len " + std::to_string(rng() % 1500) + " from 10.0.0." +
                   std::to_string(rng() % 255) + "\n";
            ++counter;
        } else if (kind < 75) {
            log += "preventing Buffer over run\n";
        } else if (kind < 80) {
            // Tie: the same number in another file as well.
            log += number + " tie a\n";
            logs[rng() % logs.size()] += number + " tie b\n";
            ++counter;
        } else if (kind < 84) {
            log += number + " windows line\r\n";
            ++counter;
        } else if (kind < 86) {
            log += number + std::string(" nul\0byte\n", 10);
            ++counter;
        } else if (kind < 88) {
            log += "\n";
        } else if (kind < 90) {
            log += (rng() % 2 ? " " : "\t") + number + " blank first\n";
            ++counter;
        } else if (kind < 93) {
            log += std::to_string(2000000000ULL + rng() % 10000000000000000000ULL) + " large\n";
        } else if (kind < 94) {
            log += number + " long " + std::string(2000 + rng() % 6000, 'x') + "\n";
            ++counter;
        } else {
            log += "continued message without number " + std::to_string(rng()) + "\n";
        }
    }
    for (auto& log : logs) log += std::to_string(counter++) + " ";
    return logs;
}

std::vector<std::string> sortedLines(const std::string& text) {
    auto lines = model::lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(SortCrossCheck, SameBytesAsNumericStableMerge) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
        TempFolder dir;
        const int files = seed == 1 ? 34 : 5 + static_cast<int>(seed);
        const auto logs = generateLogs(seed, files, 20000);
        std::string command = "LC_ALL=C sort -m -s -n -k1,1 --batch-size=34";
        for (int f = 0; f < files; ++f) {
            const auto path = dir / ("GIPS_LOG" + std::to_string(f) + ".txt");
            writeFile(path, logs[static_cast<std::size_t>(f)]);
            command += " '" + path.string() + "'";
        }
        const auto sorted = dir / "sorted.txt";
        command += " > '" + sorted.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;

        // Read buffers from the default down to 64 bytes: the long lines
        // pass in pieces, every key still fits in the buffer.
        RunOptions options;
        options.readBufferSize = seed == 1 ? 128 * 1024 : seed == 2 ? 1024 : 64;
        const auto run = runIn(dir.path(), options);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::string merged = readFile(dir / "GIPS_LOG.txt");
        EXPECT_TRUE(merged == readFile(sorted)) << "seed " << seed;

        // Every input line appears once.
        std::vector<std::string> expected;
        for (const auto& log : logs) {
            auto lines = model::lines(log);
            expected.insert(expected.end(), lines.begin(), lines.end());
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_TRUE(sortedLines(merged) == expected) << "seed " << seed;
    }
}

}  // namespace
}  // namespace corvan::braidkit
