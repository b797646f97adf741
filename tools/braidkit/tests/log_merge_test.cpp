#include "tools/braidkit/log_merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/braidkit/tests/merge_model.h"

namespace corvan::braidkit {
namespace {

struct Feed {
    std::string text;
    std::size_t chunk = 1 << 20;             // largest piece one read returns
    std::size_t failAt = std::string::npos;  // reads fail once this offset is reached
};

struct Result {
    std::string output;
    std::vector<std::string> reports;
    MergeOutcome outcome;
};

Result runMerge(const std::vector<Feed>& feeds, std::size_t readBuffer = 128 * 1024,
                std::size_t outputBuffer = 1 << 20) {
    Result result;
    std::vector<std::size_t> offsets(feeds.size(), 0);
    std::vector<MergeSource> sources;
    for (std::size_t i = 0; i < feeds.size(); ++i) {
        MergeSource source;
        source.name = "in" + std::to_string(i);
        source.read = [&feeds, &offsets, i](char* buffer, std::size_t size) -> std::ptrdiff_t {
            const Feed& feed = feeds[i];
            std::size_t& offset = offsets[i];
            if (offset >= feed.failAt) {
                errno = EIO;
                return -1;
            }
            std::size_t n = std::min({size, feed.chunk, feed.text.size() - offset});
            if (feed.failAt != std::string::npos) n = std::min(n, feed.failAt - offset);
            feed.text.copy(buffer, n, offset);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        sources.push_back(std::move(source));
    }
    MergeOptions options;
    options.readBufferSize = readBuffer;
    options.outputBufferSize = outputBuffer;
    options.sink = [&result](const char* data, std::size_t size) {
        result.output.append(data, size);
        return true;
    };
    options.report = [&result](std::string_view message) { result.reports.emplace_back(message); };
    result.outcome = mergeLogs(sources, options);
    return result;
}

std::string mergeTexts(const std::vector<std::string>& texts, std::size_t readBuffer = 128 * 1024) {
    std::vector<Feed> feeds;
    for (const auto& t : texts) feeds.push_back({t});
    return runMerge(feeds, readBuffer).output;
}

TEST(LogMerge, OrderCases) {
    struct Case {
        const char* what;
        std::vector<std::string> inputs;
        std::string expected;
    };
    const Case cases[] = {
        {"interleaved numbers", {"0 a\n2 c\n4 e\n", "1 b\n3 d\n5 f\n"}, "0 a\n1 b\n2 c\n3 d\n4 e\n5 f\n"},
        {"equal numbers: lowest input first",
         {"7 first\n", "7 second\n", "7 third\n"},
         "7 first\n7 second\n7 third\n"},
        {"equal numbers from a later input", {"9 x\n", "7 y\n", "7 z\n"}, "7 y\n7 z\n9 x\n"},
        {"an empty input holds nothing back", {"", "1 a\n2 b\n", ""}, "1 a\n2 b\n"},
        {"unnumbered line right after its predecessor",
         {"5 a\nwrapped rest\n7 b\n", "6 x\n"},
         "5 a\nwrapped rest\n6 x\n7 b\n"},
        {"first line of a fresh file has no number", {"GIPS log\n3 a\n", "2 b\n"}, "GIPS log\n2 b\n3 a\n"},
        {"blanks before 12", {" 12 x\n", "11 a\n13 b\n"}, "11 a\n 12 x\n13 b\n"},
        {"2,000,000,000 is an ordinary key",
         {"1 a\n2000000000 big\n2000000001 bigger\n", "3 b\n"},
         "1 a\n3 b\n2000000000 big\n2000000001 bigger\n"},
        {"a minus sign counts as no number", {"1 a\n-5 neg\n4 c\n", "2 b\n"}, "1 a\n-5 neg\n2 b\n4 c\n"},
        {"64-bit keys", {"4294967296 a\n", "4294967295 b\n"}, "4294967295 b\n4294967296 a\n"},
        {"a last line without a line end gets one", {"1 a\n3 c", "2 b\n4 d\n"}, "1 a\n2 b\n3 c\n4 d\n"},
        {"dangling counters at both ends", {"0 a\n2 ", "1 b\n3 "}, "0 a\n1 b\n2 \n3 \n"},
        {"CR LF stays", {"1 a\r\n3 c\r\n", "2 b\r\n"}, "1 a\r\n2 b\r\n3 c\r\n"},
        {"NUL bytes are copied",
         {std::string("1 a\0b\n3\0\n", 9), "2 b\n"},
         std::string("1 a\0b\n2 b\n3\0\n", 13)},
        {"empty lines", {"\n\n5 a\n", "4 b\n"}, "\n\n4 b\n5 a\n"},
        {"one input", {"3 c\n1 a\n2 b\n"}, "3 c\n1 a\n2 b\n"},
        {"no inputs", {}, ""},
    };
    for (const auto& c : cases) {
        // Every key here fits in a 16-byte key window; smaller buffers are
        // covered against the model below.
        for (std::size_t buffer : {std::size_t{16}, std::size_t{128 * 1024}}) {
            EXPECT_EQ(mergeTexts(c.inputs, buffer), c.expected) << c.what << ", buffer " << buffer;
        }
        EXPECT_EQ(model::merge(c.inputs), c.expected) << "model: " << c.what;
    }
}

TEST(LogMerge, LongLineStaysWhole) {
    // 12,000 characters; at the 10,000th starts "123", which must not become
    // a line of its own.
    std::string longLine = "5 ";
    longLine += std::string(9999 - longLine.size(), 'x');
    longLine += "123 tail ";
    longLine += std::string(12000 - longLine.size() - 1, 'y');
    longLine += "\n";
    ASSERT_EQ(longLine.size(), 12000u);
    ASSERT_EQ(longLine.substr(9999, 3), "123");
    const std::vector<std::string> inputs = {"1 a\n" + longLine + "200 z\n", "4 b\n6 c\n124 d\n"};
    const std::string expected = "1 a\n4 b\n" + longLine + "6 c\n124 d\n200 z\n";
    for (std::size_t buffer :
         {std::size_t{16}, std::size_t{4096}, std::size_t{10000}, std::size_t{128 * 1024}}) {
        const Result r = runMerge({{inputs[0], 1000}, {inputs[1]}}, buffer, 4096);
        EXPECT_EQ(r.output, expected) << "buffer " << buffer;
        EXPECT_EQ(r.outcome.linesWritten, 6u);
    }
}

TEST(LogMerge, LongLastLineWithoutLineEnd) {
    const std::string tail = "9 " + std::string(5000, 'q');
    EXPECT_EQ(mergeTexts({"1 a\n" + tail, "2 b\n"}, 64), "1 a\n2 b\n" + tail + "\n");
}

TEST(LogMerge, ReadErrorEndsOnlyThatInput) {
    std::string bad;
    for (int i = 0; i < 15; ++i) bad += std::to_string(2 * i) + " even\n";
    std::string good;
    for (int i = 0; i < 15; ++i) good += std::to_string(2 * i + 1) + " odd\n";
    // Reads fail once the first ten lines have been read.
    std::size_t cut = 0;
    for (int i = 0; i < 10; ++i) cut = bad.find('\n', cut) + 1;
    for (std::size_t chunk : {std::size_t{7}, std::size_t{1 << 20}}) {
        const Result r = runMerge({{bad, chunk, cut}, {good}}, 64);
        EXPECT_TRUE(r.outcome.inputFailed);
        EXPECT_FALSE(r.outcome.outputFailed);
        ASSERT_EQ(r.reports.size(), 1u);
        EXPECT_EQ(r.reports[0], "Error reading in0 after line 10");
        std::string expected;
        for (int i = 0; i < 20; ++i) expected += std::to_string(i) + (i % 2 ? " odd\n" : " even\n");
        for (int i = 10; i < 15; ++i) expected += std::to_string(2 * i + 1) + " odd\n";
        EXPECT_EQ(r.output, expected) << "chunk " << chunk;
    }
}

TEST(LogMerge, ReadErrorInsideALineKeepsThePiece) {
    const Result r = runMerge({{"1 a\n3 cut here\n", 1 << 20, 8}, {"2 b\n4 d\n"}});
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0], "Error reading in0 after line 1");
    EXPECT_EQ(r.output, "1 a\n2 b\n3 cu\n4 d\n");
}

TEST(LogMerge, ReadErrorOnTheFirstRead) {
    const Result r = runMerge({{"1 a\n", 1 << 20, 0}, {"2 b\n"}});
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0], "Error reading in0 after line 0");
    EXPECT_EQ(r.output, "2 b\n");
    EXPECT_TRUE(r.outcome.inputFailed);
}

TEST(LogMerge, NotUtf8IsWarnedOnceAndCopied) {
    const std::string cp1252 = "1 start\n3 caf\xe9\n5 \x80 again\n";
    for (std::size_t buffer : {std::size_t{4}, std::size_t{128 * 1024}}) {
        const Result r = runMerge({{cp1252}, {"2 ok \xc3\xa9\n4 ok\n"}}, buffer);
        EXPECT_EQ(r.output, "1 start\n2 ok \xc3\xa9\n3 caf\xe9\n4 ok\n5 \x80 again\n");
        ASSERT_EQ(r.reports.size(), 1u) << "buffer " << buffer;
        EXPECT_EQ(r.reports[0], "in0 is not UTF-8 text (first at line 2); its bytes are copied unchanged");
        EXPECT_FALSE(r.outcome.inputFailed);
    }
}

TEST(LogMerge, SequenceCutByTheEndOfTheFile) {
    const Result r = runMerge({{"1 a\n2 \xe2\x82"}});
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0], "in0 is not UTF-8 text (first at line 2); its bytes are copied unchanged");
}

TEST(LogMerge, SinkFailureStopsTheMerge) {
    std::vector<MergeSource> sources(1);
    sources[0].name = "in0";
    std::string text;
    for (int i = 0; i < 1000; ++i) text += std::to_string(i) + " line\n";
    std::size_t offset = 0;
    int reads = 0;
    sources[0].read = [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
        ++reads;
        const std::size_t n = std::min(size, text.size() - offset);
        text.copy(buffer, n, offset);
        offset += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    MergeOptions options;
    options.readBufferSize = 64;
    options.outputBufferSize = 256;
    int writes = 0;
    options.sink = [&](const char*, std::size_t) { return ++writes < 2; };
    const MergeOutcome outcome = mergeLogs(sources, options);
    EXPECT_TRUE(outcome.outputFailed);
    EXPECT_EQ(writes, 2);
    EXPECT_LT(reads, 20);  // it did not read on to the end
}

// Random service-like inputs against the model, with read buffers and read
// pieces from one byte up: lines split across refills, long lines in pieces.
TEST(LogMerge, MatchesModelOnRandomInputs) {
    std::mt19937_64 rng(20261214);
    const char* const texts[] = {"x",       "GIPS log start", "preventing Buffer over run",
                                 "",        " 12 blank",      "-3 minus",
                                 "+4 plus", "\xe9t\xe9",      "a\r"};
    for (int round = 0; round < 200; ++round) {
        const std::size_t files = 1 + rng() % 6;
        std::vector<Feed> feeds(files);
        std::vector<std::string> contents(files);
        std::uint64_t counter = 0;
        const std::size_t lines = rng() % 60;
        for (std::size_t l = 0; l < lines; ++l) {
            std::string& t = contents[rng() % files];
            switch (rng() % 8) {
                case 0:
                    t += texts[rng() % std::size(texts)];
                    break;
                case 1:
                    t += std::to_string(counter) + " " + std::string(rng() % 300, 'L');
                    break;
                case 2:
                    t += std::to_string(rng());
                    break;
                default:
                    t += std::to_string(counter++) + " msg " + std::to_string(l);
                    break;
            }
            if (rng() % 10 != 0) t += "\n";
        }
        const std::size_t buffer = 1 + rng() % 40;
        for (std::size_t i = 0; i < files; ++i) feeds[i] = {contents[i], 1 + rng() % 50};
        const Result r = runMerge(feeds, buffer, 1 + rng() % 100);
        ASSERT_EQ(r.output, model::merge(contents, buffer)) << "round " << round << ", buffer " << buffer;
    }
}

}  // namespace
}  // namespace corvan::braidkit
