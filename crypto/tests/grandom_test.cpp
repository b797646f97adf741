#include "crypto/grandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace corvan::crypto;

namespace {

// What generate threw: its text, "<none>", or "<other>" for a non-text.
std::string thrown(const std::function<void()>& f) {
    try {
        f();
    } catch (const char* text) {
        return text;
    } catch (...) {
        return "<other>";
    }
    return "<none>";
}

// An updater whose extractions come out as zeros.
class ZeroUpdater final : public SequentialPoolUpdater {
public:
    bool Extract(uint8_t* out, std::size_t length) override {
        const bool ok = SequentialPoolUpdater::Extract(out, length);
        if (length <= outputUnit()) std::memset(out, 0, length);
        return ok;
    }
};

RngEnvironment zeroEnvironment() {
    RngEnvironment env;
    env.makeUpdater = [] { return std::make_unique<ZeroUpdater>(); };
    return env;
}

RngSettings processStyleSettings() {
    RngSettings s;
    s.cspSource = true;
    s.systemInfoSource = true;
    return s;
}

}  // namespace

TEST(GRandomGenerator, ConfiguresTheProcessSettings) {
    GRandomGenerator::instance();
    const RngSettings& s = processRngSettings();
    EXPECT_EQ(s.updaterKind, 1);
    EXPECT_TRUE(s.cspSource);
    EXPECT_TRUE(s.systemInfoSource);
    EXPECT_TRUE(s.fixedTimer);
    EXPECT_EQ(s.timerPeriod, 10);
    EXPECT_FALSE(s.mouseSource || s.keyboardSource || s.winApiSource);
    EXPECT_FALSE(s.sampleOnMouseEvent || s.sampleOnKeyboardEvent || s.feedbackTimer);
    EXPECT_EQ(s.feedbackModulus, 100);
    EXPECT_EQ(s.cspBytesPerSample, 10);
}

TEST(GRandomGenerator, ThrownTexts) {
    RngPool uninitialised;
    RngPool zeros(zeroEnvironment());
    ASSERT_TRUE(zeros.Initialize(processStyleSettings()));
    RngPool working;
    ASSERT_TRUE(working.Initialize(processStyleSettings()));

    const struct {
        const char* name;
        RngPool* pool;
        std::size_t length;
        const char* text;
    } cases[] = {
        {"pool without updater", &uninitialised, 16, "RNG not correctly work."},
        {"all bytes zero", &zeros, 16, "RNG returned value is zero."},
        {"length 0 equals the empty scratch", &working, 0, "RNG returned value is zero."},
        {"scratch array cannot be made", &working, SIZE_MAX, "RNG misusage"},
        {"working pool", &working, 16, "<none>"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(std::min<std::size_t>(c.length, 64));
        EXPECT_EQ(thrown([&] { GRandomGenerator::generateFrom(*c.pool, out.data(), c.length); }), c.text)
            << c.name;
    }
}

TEST(GRandomGenerator, ThrowsWhenTheKernelGeneratorFails) {
    bool fail = false;
    RngEnvironment env;
    env.kernelRandom = [&fail](uint8_t* out, std::size_t n) {
        std::memset(out, 1, n);
        return !fail;
    };
    RngPool pool(env);
    ASSERT_TRUE(pool.Initialize(processStyleSettings()));
    fail = true;
    uint8_t out[32];
    EXPECT_EQ(thrown([&] { GRandomGenerator::generateFrom(pool, out, sizeof out); }),
              "RNG not correctly work.");
}

// The process generator, started as the client starts it, serving many
// threads at once: nobody gets bytes that someone else got.
TEST(GRandomGenerator, ConcurrentCallersReceiveDistinctBytes) {
    ASSERT_TRUE(GRandomGenerator::start());
    ASSERT_TRUE(GRandomGenerator::start());  // once started, start again is a no-op
    EXPECT_TRUE(processRngPool().running());

    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::vector<std::vector<std::vector<uint8_t>>> results(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&results, &errors, t] {
            for (int i = 0; i < kEach; ++i) {
                std::vector<uint8_t> out(32);
                const std::string e = thrown([&] { GRandomGenerator::generate(out.data(), out.size()); });
                if (e != "<none>") errors[t] = e;
                results[t].push_back(std::move(out));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");

    std::vector<std::vector<uint8_t>> all;
    for (const auto& r : results) all.insert(all.end(), r.begin(), r.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());

    // A crude check that the bits are not stuck: over 400 x 256 bits the share
    // of ones lies far inside 45..55 % for any sound generator.
    std::size_t ones = 0;
    for (const auto& v : all)
        for (uint8_t b : v) ones += static_cast<std::size_t>(__builtin_popcount(b));
    const double share = static_cast<double>(ones) / (all.size() * 32 * 8);
    EXPECT_GT(share, 0.45);
    EXPECT_LT(share, 0.55);
}

namespace corvan::crypto {
namespace {

// The result-code form used by the token libraries: it starts the generator
// itself and never throws.
TEST(GRandomGenerator, TryGenerateStartsAndFills) {
    uint8_t a[16] = {}, b[16] = {};
    EXPECT_TRUE(GRandomGenerator::tryGenerate(a, 0));
    ASSERT_TRUE(GRandomGenerator::tryGenerate(a, sizeof a));
    ASSERT_TRUE(GRandomGenerator::tryGenerate(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace corvan::crypto
