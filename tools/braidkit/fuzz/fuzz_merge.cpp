// Splits the input into 2 to 5 log files (at 0xFF bytes), merges them with
// read buffers, read pieces and output buffers chosen by the first bytes, and
// compares the result with the slow model.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/braidkit/log_merge.h"
#include "tools/braidkit/tests/merge_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t files = 2 + data[0] % 4;
    const std::size_t readBuffer = 1 + data[1] % 64;
    const std::size_t piece = 1 + data[2] % 17;
    const std::size_t outputBuffer = 1 + data[3] % 100;
    std::vector<std::string> texts(1);
    for (std::size_t i = 4; i < size; ++i) {
        if (data[i] == 0xFF && texts.size() < files) {
            texts.emplace_back();
        } else {
            texts.back().push_back(static_cast<char>(data[i]));
        }
    }
    texts.resize(files);

    std::vector<std::size_t> offsets(files, 0);
    std::vector<corvan::braidkit::MergeSource> sources(files);
    for (std::size_t f = 0; f < files; ++f) {
        sources[f].name = "in" + std::to_string(f);
        sources[f].read = [&, f](char* buffer, std::size_t want) -> std::ptrdiff_t {
            const std::size_t n = std::min({want, piece, texts[f].size() - offsets[f]});
            texts[f].copy(buffer, n, offsets[f]);
            offsets[f] += n;
            return static_cast<std::ptrdiff_t>(n);
        };
    }
    std::string output;
    corvan::braidkit::MergeOptions options;
    options.readBufferSize = readBuffer;
    options.outputBufferSize = outputBuffer;
    options.sink = [&](const char* bytes, std::size_t n) {
        output.append(bytes, n);
        return true;
    };
    const auto outcome = corvan::braidkit::mergeLogs(sources, options);
    if (outcome.inputFailed || outcome.outputFailed) std::abort();
    if (output != corvan::braidkit::model::merge(texts, readBuffer)) std::abort();
    return 0;
}
