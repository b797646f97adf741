// The k-way merge of the service's per-thread logs into one log in writing
// order (see line_key.h for the key).
//
// At each step the current line with the smallest key is written, a tie going
// to the input with the lowest index; every line is written exactly once and
// unchanged, byte for byte (CR LF, NUL bytes and any encoding pass through).
// A last line without a line end gets "\n" so that the next line does not
// continue it.
//
// Flow and memory:
//   1. Each input has one fixed read buffer; lines are found in it with
//      memchr and keyed in place, never copied out.
//   2. A binary heap orders the inputs by (key, index). The winner's lines are
//      copied while they stay before the runner-up, with no heap work.
//   3. Output goes through one large buffer to the sink.
//   4. A line longer than the read buffer is keyed from its first buffer-full
//      and passes through in pieces, so memory grows with neither the number
//      nor the length of the lines.
//
// A failing read ends its input (its lines read so far are kept, a cut-off
// last piece gets its "\n") and is reported; the other inputs are merged to
// their ends. A failing sink stops the merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan::braidkit {

struct MergeSource {
    std::string name;  // shown in messages
    // Reads up to `size` bytes into `buffer`: the count read, 0 at the end,
    // -1 on failure.
    std::function<std::ptrdiff_t(char* buffer, std::size_t size)> read;
};

struct MergeOptions {
    std::size_t readBufferSize = 128 * 1024;  // per input; also the key window
    std::size_t outputBufferSize = 1024 * 1024;
    // Writes all of the bytes or returns false.
    std::function<bool(const char* data, std::size_t size)> sink;
    // One text per problem: "Error reading NAME after line N", or the
    // warning for an input that is not UTF-8. No line end.
    std::function<void(std::string_view message)> report;
};

struct MergeOutcome {
    bool outputFailed = false;  // the sink refused a write; the merge stopped
    bool inputFailed = false;   // at least one input ended on a read error
    std::uint64_t linesWritten = 0;
};

MergeOutcome mergeLogs(std::vector<MergeSource>& sources, const MergeOptions& options);

}  // namespace corvan::braidkit
