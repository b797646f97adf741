#include "crypto/entropy_pool.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ms_rand.h"
#include "platform/system_state.h"
#include "testsupport/private_instance.h"

using namespace corvan::crypto;

namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<uint8_t> opensslSha1(const uint8_t* data, std::size_t length) {
    std::vector<uint8_t> d(20);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, d.data(), &size, EVP_sha1(), nullptr), 1);
    return d;
}

// Moves a fresh updater's mixing position to target (21 is odd, so every
// position is reached within 512 updates).
void advanceTo(SequentialPoolUpdater& u, std::size_t target) {
    for (int i = 0; i < 512 && u.position() != target; ++i) {
        const uint8_t b = static_cast<uint8_t>(i);
        u.Update(&b, 1, 0);
    }
    ASSERT_EQ(u.position(), target);
}

// ---- deterministic surroundings for the pool ----

struct FakeSpec {
    std::size_t size = 0;
    int bits = 0;
    uint8_t fill = 0;
    int32_t initError = 0;  // non-zero: Initialize fails with this error
    bool dataFails = false;
};

struct SourceLog {
    std::mutex mutex;
    std::condition_variable cv;
    int getDataCalls = 0;
    int initializeCalls = 0;
    int shutDowns = 0;
    int getDataAfterShutDown = 0;

    // Waits until the sources have been sampled n times; false after a long
    // hang guard (the sampler never came).
    bool waitForCalls(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return getDataCalls >= n; });
    }
};

class FakeSource final : public DataSource {
public:
    FakeSource(const FakeSpec& spec, SourceLog& log)
        : DataSource(spec.size, spec.bits), spec_(spec), log_(log) {}
    bool Initialize() override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        ++log_.initializeCalls;
        if (spec_.initError != 0) {
            RngSetLastError(spec_.initError);
            return false;
        }
        return true;
    }
    bool GetData(uint8_t* out) override {
        {
            std::lock_guard<std::mutex> lock(log_.mutex);
            ++log_.getDataCalls;
            if (shutDown_) ++log_.getDataAfterShutDown;
        }
        log_.cv.notify_all();
        if (spec_.dataFails) return false;
        std::memset(out, spec_.fill, sampleSize());
        return true;
    }
    bool ShutDown() override {
        std::lock_guard<std::mutex> lock(log_.mutex);
        shutDown_ = true;
        ++log_.shutDowns;
        return true;
    }

private:
    FakeSpec spec_;
    SourceLog& log_;
    bool shutDown_ = false;
};

struct UpdateCall {
    std::vector<uint8_t> data;
    int bits;
};

struct UpdaterLog {
    std::vector<UpdateCall> updates;
    std::vector<std::size_t> extracts;
    std::vector<std::vector<uint8_t>> extractedFrom;  // the pool each extraction hashed
    bool zeroOutput = false;
};

class RecordingUpdater final : public SequentialPoolUpdater {
public:
    explicit RecordingUpdater(UpdaterLog& log) : log_(log) {}
    bool Update(const uint8_t* data, std::size_t length, int bits) override {
        log_.updates.push_back({std::vector<uint8_t>(data, data + length), bits});
        return SequentialPoolUpdater::Update(data, length, bits);
    }
    bool Extract(uint8_t* out, std::size_t length) override {
        log_.extracts.push_back(length);
        log_.extractedFrom.push_back(pool());
        const bool ok = SequentialPoolUpdater::Extract(out, length);
        if (log_.zeroOutput && length <= 20) std::memset(out, 0, length);
        return ok;
    }

private:
    UpdaterLog& log_;
};

struct Harness {
    std::map<DataSourceKind, FakeSpec> specs;
    SourceLog sources;
    UpdaterLog updater;
    uint32_t tick = 1;
    uint8_t kernelByte = 0;
    std::atomic<bool> kernelFails{false};
    int sleeps = 0;
    RngPool* sleepCollects = nullptr;  // a sleep stands for one sampler collection

    RngEnvironment env() {
        RngEnvironment e;
        e.makeSource = [this](DataSourceKind kind, const RngSettings&) -> std::unique_ptr<DataSource> {
            return std::make_unique<FakeSource>(specs.at(kind), sources);
        };
        e.makeUpdater = [this] { return std::make_unique<RecordingUpdater>(updater); };
        e.kernelRandom = [this](uint8_t* out, std::size_t n) {
            if (kernelFails) return false;
            std::memset(out, kernelByte, n);
            return true;
        };
        e.tickCount = [this] { return tick; };
        e.sleep = [this](std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), 10);
            ++sleeps;
            if (sleepCollects) sleepCollects->Collect();
        };
        return e;
    }
};

// Settings with only the given fake sources on and no triggers.
RngSettings settingsFor(const std::map<DataSourceKind, FakeSpec>& specs) {
    RngSettings s;
    for (const auto& [kind, spec] : specs) {
        switch (kind) {
            case DataSourceKind::Mouse:
                s.mouseSource = true;
                break;
            case DataSourceKind::Keyboard:
                s.keyboardSource = true;
                break;
            case DataSourceKind::WinAPI:
                s.winApiSource = true;
                break;
            case DataSourceKind::CSP:
                s.cspSource = true;
                break;
            case DataSourceKind::SystemInfo:
                s.systemInfoSource = true;
                break;
        }
    }
    return s;
}

}  // namespace

// ---- error table ----

TEST(RngErrors, TextsByNumber) {
    const std::pair<int32_t, const char*> cases[] = {
        {1, "SHA1 output buf is NULL"},
        {2, "Can not initialize CSP data source"},
        {3, "Can not get data from CSP data source"},
        {4, "Can not shut down the CSP data source"},
        {9, "Can not initialize keyboard data source"},
        {10, "Can not get data from keyboard data source"},
        {11, "Can not shut down keyboard data source"},
        {12, "Can not initialize the mouse data source"},
        {13, "Can not get data from mouse data source"},
        {14, "Can not shut down mouse data source"},
        {15, "There was not enough data in RNG pool. However the random number was generated!"},
        {16, "RNG initial parameters are wrong"},
        {17, "Can not start the sampling thread"},
        {18, "Can not setup fixed timer"},
        {19, "Can not setup feedback timer"},
        {20, "Can not stop fixed timer"},
        {21, "Can not stop feedback timer"},
        {26, "Loading of ntdll.dll failed"},
        {27, "Can not find procedure address in system info data source"},
        {28, "No pool updater is specified. please specify one"},
        {29, "No data source is specified. please specify one at least"},
        {-1, "Library error!!"},
        {0, "Library error!!"},
        {5, "Library error!!"},
        {30, "Library error!!"},
    };
    for (const auto& [number, text] : cases) EXPECT_STREQ(RngErrorText(number), text) << number;
}

TEST(RngErrors, Sha1WithoutOutputSetsErrorOne) {
    RngSetLastError(0);
    EXPECT_FALSE(RngSha1("abc", 3, nullptr));
    EXPECT_EQ(RngGetLastError(), RNG_SHA1_NO_OUTPUT);
}

// ---- the sequential updater ----

// Known answers from crypto/tests/data/entropy_pool_reference.py, an
// independent model of the updater.
TEST(SequentialPoolUpdater, KnownAnswerFromZeroPool) {
    SequentialPoolUpdater u;
    ASSERT_TRUE(u.Update(reinterpret_cast<const uint8_t*>("abc"), 3, 8));
    EXPECT_EQ(u.position(), 21u);
    EXPECT_EQ(std::vector<uint8_t>(u.pool().begin(), u.pool().begin() + 24),
              fromHex("7c173234a9993e364706816aba3e25717850c26c9cd0d89d"));
    // Extraction past the estimate still delivers the digest, with error 15.
    uint8_t out[20];
    RngSetLastError(0);
    EXPECT_FALSE(u.Extract(out, 20));
    EXPECT_EQ(RngGetLastError(), RNG_NOT_ENOUGH_DATA);
    EXPECT_EQ(u.estimate(), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 20), fromHex("012c21baa8e4bfb4810d140664a45c3241b2d04f"));
}

TEST(SequentialPoolUpdater, KnownAnswerAfterFortyUpdates) {
    std::vector<uint8_t> initial(512);
    for (std::size_t i = 0; i < initial.size(); ++i) initial[i] = static_cast<uint8_t>(7 * i);
    SequentialPoolUpdater u;
    u.Load(initial.data(), initial.size());
    for (int i = 0; i < 40; ++i) {
        std::string data = "corvan";
        data.push_back(static_cast<char>(i));
        u.Update(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 8);
    }
    EXPECT_EQ(u.position(), 328u);
    EXPECT_EQ(std::vector<uint8_t>(u.pool().begin() + 500, u.pool().end()),
              fromHex("d90913e5b9cce8ab4c9c17e1"));
    uint8_t out[20];
    const std::vector<uint8_t> before = u.pool();
    u.Extract(out, 20);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 20), fromHex("07d9377ede2be989aec381c092001d0b4098d014"));
    EXPECT_EQ(u.pool(), before);  // extraction reads the pool only
}

// The digest lands at the mixing position, wrapping past byte 511; the stir
// then moves every byte up four places and puts a new word in front.
TEST(SequentialPoolUpdater, DigestWindowWrapsAndPositionAdvances) {
    const struct {
        std::size_t start;
        std::size_t next;
    } cases[] = {{0, 21}, {21, 42}, {492, 1}, {500, 9}, {511, 20}};
    const uint8_t data[] = {1, 2, 3, 4, 5};
    const std::vector<uint8_t> d = opensslSha1(data, sizeof data);
    for (const auto& c : cases) {
        SequentialPoolUpdater u;
        advanceTo(u, c.start);
        const std::vector<uint8_t> old = u.pool();
        u.Update(data, sizeof data, 0);
        EXPECT_EQ(u.position(), c.next) << c.start;
        for (std::size_t i = 0; i < 508; ++i) {
            const std::size_t offset = (i + 512 - c.start) % 512;
            const uint8_t expected = offset < 20 ? static_cast<uint8_t>(old[i] ^ d[offset]) : old[i];
            ASSERT_EQ(u.pool()[i + 4], expected) << "start " << c.start << " byte " << i;
        }
    }
}

TEST(SequentialPoolUpdater, EstimateIsCappedAndDebited) {
    enum Op { Update, Extract };
    const struct {
        Op op;
        int amount;  // bits for Update, bytes for Extract
        bool ok;
        int estimate;
        bool full;
    } steps[] = {
        {Update, 600, true, 512, true},   // capped at the pool size in bits
        {Update, 0, true, 512, false},    // zero clears the full flag
        {Update, 1, true, 512, true},     // reaching 512 again sets it
        {Extract, 20, true, 352, false},  // 160 bits per 20 bytes
        {Extract, 0, true, 352, false},  {Update, 100, true, 452, false}, {Extract, 20, true, 292, false},
        {Extract, 20, true, 132, false}, {Extract, 20, false, 0, false},  // below zero: 0 and error 15
        {Update, 511, true, 511, false},
    };
    SequentialPoolUpdater u;
    uint8_t out[20];
    int index = 0;
    for (const auto& s : steps) {
        RngSetLastError(0);
        const uint8_t byte = 0;
        const bool ok = s.op == Update ? u.Update(&byte, 1, s.amount) : u.Extract(out, s.amount);
        EXPECT_EQ(ok, s.ok) << "step " << index;
        EXPECT_EQ(u.estimate(), s.estimate) << "step " << index;
        EXPECT_EQ(u.full(), s.full) << "step " << index;
        EXPECT_EQ(RngGetLastError(), s.ok ? 0 : RNG_NOT_ENOUGH_DATA) << "step " << index;
        ++index;
    }
}

TEST(SequentialPoolUpdater, ExtractMoreThanOneDigestFails) {
    SequentialPoolUpdater u;
    u.Update(reinterpret_cast<const uint8_t*>("x"), 1, 400);
    uint8_t out[21];
    std::memset(out, 0xAB, sizeof out);
    RngSetLastError(0);
    EXPECT_FALSE(u.Extract(out, 21));
    EXPECT_EQ(RngGetLastError(), -1);
    EXPECT_STREQ(RngErrorText(RngGetLastError()), "Library error!!");
    EXPECT_EQ(u.estimate(), 400);
    for (uint8_t b : out) EXPECT_EQ(b, 0xAB);
}

TEST(SequentialPoolUpdater, MixChangesPoolButNotEstimate) {
    SequentialPoolUpdater u;
    u.Update(reinterpret_cast<const uint8_t*>("x"), 1, 600);
    const std::vector<uint8_t> before = u.pool();
    u.Mix(reinterpret_cast<const uint8_t*>("y"), 1);
    EXPECT_NE(u.pool(), before);
    EXPECT_EQ(u.position(), 42u);
    EXPECT_EQ(u.estimate(), 512);
    EXPECT_TRUE(u.full());
}

TEST(RngFeedbackDelay, KnownAnswers) {
    std::vector<uint8_t> bytes(50);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    // SHA-1("") starts da 39 a3 ee: 0xeea339da = 4003674586.
    EXPECT_EQ(RngFeedbackDelay(bytes.data(), 0, 100), 86u);
    EXPECT_EQ(RngFeedbackDelay(bytes.data(), 50, 37), 5u);
    EXPECT_EQ(RngFeedbackDelay(bytes.data(), 50, 0), 0u);  // no division by zero
}

// ---- settings ----

TEST(RngSettings, InitialValuesAndPoolDefaults) {
    const RngSettings s;
    EXPECT_FALSE(s.mouseSource || s.keyboardSource || s.winApiSource || s.cspSource || s.systemInfoSource);
    EXPECT_FALSE(s.sampleOnMouseEvent || s.sampleOnKeyboardEvent || s.fixedTimer || s.feedbackTimer);
    EXPECT_EQ(s.updaterKind, 1);
    EXPECT_EQ(s.timerPeriod, 100);
    EXPECT_EQ(s.feedbackModulus, 100);
    EXPECT_EQ(s.cspBytesPerSample, 10);

    const RngSettings d = RngSettings::poolDefaults();
    EXPECT_TRUE(d.winApiSource);
    EXPECT_FALSE(d.mouseSource || d.keyboardSource || d.cspSource || d.systemInfoSource);
    EXPECT_TRUE(d.fixedTimer);
    EXPECT_FALSE(d.feedbackTimer || d.sampleOnMouseEvent || d.sampleOnKeyboardEvent);
    EXPECT_EQ(d.updaterKind, 1);
    EXPECT_EQ(d.timerPeriod, 100);
    EXPECT_EQ(d.feedbackModulus, 100);
    EXPECT_EQ(d.cspBytesPerSample, 10);
}

// ---- the pool ----

TEST(RngPool, InitializeErrors) {
    const FakeSpec ok{220, 160, 1};
    const struct {
        const char* name;
        std::map<DataSourceKind, FakeSpec> specs;
        void (*tweak)(RngSettings&);
        bool kernelFails;
        int32_t error;
    } cases[] = {
        {"no source", {}, nullptr, false, RNG_NO_SOURCE},
        {"updater kind 2",
         {{DataSourceKind::WinAPI, ok}},
         [](RngSettings& s) { s.updaterKind = 2; },
         false,
         RNG_NO_UPDATER},
        {"no source beats updater kind", {}, [](RngSettings& s) { s.updaterKind = 2; }, false, RNG_NO_SOURCE},
        {"timer period -1",
         {{DataSourceKind::WinAPI, ok}},
         [](RngSettings& s) { s.timerPeriod = -1; },
         false,
         RNG_BAD_PARAMETERS},
        {"modulus -1",
         {{DataSourceKind::WinAPI, ok}},
         [](RngSettings& s) { s.feedbackModulus = -1; },
         false,
         RNG_BAD_PARAMETERS},
        {"csp bytes -1",
         {{DataSourceKind::WinAPI, ok}},
         [](RngSettings& s) { s.cspBytesPerSample = -1; },
         false,
         RNG_BAD_PARAMETERS},
        {"csp sample larger than the buffer",
         {{DataSourceKind::WinAPI, ok}},
         [](RngSettings& s) { s.cspBytesPerSample = 3001; },
         false,
         RNG_BAD_PARAMETERS},
        {"source fails to start",
         {{DataSourceKind::WinAPI, ok}, {DataSourceKind::CSP, {10, 80, 0, RNG_CSP_INIT}}},
         nullptr,
         false,
         RNG_CSP_INIT},
        {"kernel generator unavailable", {{DataSourceKind::WinAPI, ok}}, nullptr, true, RNG_CSP_INIT},
    };
    for (const auto& c : cases) {
        Harness h;
        h.specs = c.specs;
        h.kernelFails = c.kernelFails;
        RngSettings s = settingsFor(c.specs);
        if (c.tweak) c.tweak(s);
        RngPool pool(h.env());
        RngSetLastError(0);
        EXPECT_FALSE(pool.Initialize(s)) << c.name;
        EXPECT_EQ(RngGetLastError(), c.error) << c.name;
        // No updater was made, so drawing bytes fails with 28.
        uint8_t out[4];
        RngSetLastError(0);
        EXPECT_FALSE(pool.GetRandom(out, sizeof out)) << c.name;
        EXPECT_EQ(RngGetLastError(), RNG_NO_UPDATER) << c.name;
    }
}

TEST(RngPool, HookSourcesCannotStartWithoutADisplay) {
    corvan::testing::ScopedEnv noDisplay("DISPLAY", nullptr);
    const struct {
        bool mouse;
        int32_t error;
    } cases[] = {{true, RNG_MOUSE_INIT}, {false, RNG_KEYBOARD_INIT}};
    for (const auto& c : cases) {
        RngSettings s;
        s.winApiSource = true;
        s.mouseSource = c.mouse;
        s.keyboardSource = !c.mouse;
        RngPool pool;
        RngSetLastError(0);
        EXPECT_FALSE(pool.Initialize(s));
        EXPECT_EQ(RngGetLastError(), c.error);
    }
}

TEST(RngPool, FirstFillIsTickSeededRandLaidOverWithKernelBytes) {
    for (uint8_t kernel : {uint8_t{0x00}, uint8_t{0xFF}}) {
        Harness h;
        h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
        h.tick = 1;
        h.kernelByte = kernel;
        RngPool pool(h.env());
        ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
        corvan::platform::MsRand r(1);
        const std::vector<uint8_t>& p = pool.updater()->pool();
        ASSERT_EQ(p.size(), 512u);
        // rand() after srand(1): 41, 18467, 6334, 26500, 19169 -> low bytes.
        const uint8_t lowBytes[] = {0x29, 0x23, 0xBE, 0x84, 0xE1};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(p[i], lowBytes[i] ^ kernel);
        for (std::size_t i = 0; i < p.size(); ++i)
            ASSERT_EQ(p[i], static_cast<uint8_t>(r.rand()) ^ kernel) << i;
        EXPECT_EQ(pool.estimate(), 0);
    }
}

TEST(RngPool, CollectFeedsBufferAtCreditAndAtCapacity) {
    const struct {
        const char* name;
        std::map<DataSourceKind, FakeSpec> specs;
        int collects;
        std::vector<std::pair<std::size_t, int>> updates;  // length, bits
    } cases[] = {
        {"one full-credit source", {{DataSourceKind::WinAPI, {220, 160, 1}}}, 1, {{220, 160}, {4, 32}}},
        {"credit above 160 counts as 160",
         {{DataSourceKind::CSP, {10, 80, 1}}, {DataSourceKind::SystemInfo, {424, 160, 2}}},
         2,
         {{434, 160}, {4, 32}, {434, 160}, {4, 32}}},
        {"credit carries across collections",
         {{DataSourceKind::Keyboard, {100, 100, 1}}, {DataSourceKind::WinAPI, {50, 40, 2}}},
         2,
         {{4, 32}, {250, 160}, {4, 32}}},
        {"buffer flushed with its credit before it would reach 3000",
         {{DataSourceKind::WinAPI, {1000, 0, 1}}},
         3,
         {{4, 32}, {4, 32}, {2000, 0}, {4, 32}}},
        {"a sample as large as the buffer",
         {{DataSourceKind::WinAPI, {3000, 8, 1}}},
         2,
         {{0, 0}, {4, 32}, {3000, 8}, {4, 32}}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.specs = c.specs;
        RngPool pool(h.env());
        ASSERT_TRUE(pool.Initialize(settingsFor(c.specs))) << c.name;
        for (int i = 0; i < c.collects; ++i) ASSERT_TRUE(pool.Collect()) << c.name;
        ASSERT_EQ(h.updater.updates.size(), c.updates.size()) << c.name;
        for (std::size_t i = 0; i < c.updates.size(); ++i) {
            EXPECT_EQ(h.updater.updates[i].data.size(), c.updates[i].first) << c.name << " update " << i;
            EXPECT_EQ(h.updater.updates[i].bits, c.updates[i].second) << c.name << " update " << i;
        }
        EXPECT_EQ(pool.collections(), static_cast<uint64_t>(c.collects));
    }
}

TEST(RngPool, CollectSamplesInSourceOrderThenTickSeededRand) {
    Harness h;
    h.specs = {{DataSourceKind::SystemInfo, {424, 160, 0xB2}}, {DataSourceKind::CSP, {10, 80, 0xA1}}};
    h.tick = 1;
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    ASSERT_TRUE(pool.Collect());
    ASSERT_EQ(h.updater.updates.size(), 2u);
    std::vector<uint8_t> expected(10 + 424, 0xB2);
    std::fill_n(expected.begin(), 10, 0xA1);  // CSP comes before system information
    EXPECT_EQ(h.updater.updates[0].data, expected);
    // srand(1); rand() = 41, as four little-endian bytes.
    EXPECT_EQ(h.updater.updates[1].data, (std::vector<uint8_t>{41, 0, 0, 0}));
}

TEST(RngPool, FailingSourceFailsCollectAndGetRandom) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}, {DataSourceKind::CSP, {10, 80, 0, 0, true}}};
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    EXPECT_FALSE(pool.Collect());
    uint8_t out[20];
    EXPECT_FALSE(pool.GetRandom(out, sizeof out));
}

TEST(RngPool, GetRandomExtractsWholeDigestsThenTheRest) {
    const struct {
        std::size_t length;
        std::vector<std::size_t> extracts;
    } cases[] = {
        {40, {20, 20, 0}}, {45, {20, 20, 5}}, {20, {20, 0}}, {19, {19}}, {10, {10}}, {1, {1}}, {0, {0}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
        RngPool pool(h.env());
        ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
        std::vector<uint8_t> out(c.length);  // exact size: an overrun shows under ASan
        ASSERT_TRUE(pool.GetRandom(out.data(), out.size())) << c.length;
        EXPECT_EQ(h.updater.extracts, c.extracts) << c.length;
        EXPECT_EQ(h.sleeps, 0) << c.length;
        // Each piece is the head of the SHA-1 of the pool it was taken from.
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.extracts.size(); ++i) {
            const std::vector<uint8_t>& p = h.updater.extractedFrom[i];
            const std::vector<uint8_t> d = opensslSha1(p.data(), p.size());
            for (std::size_t j = 0; j < c.extracts[i]; ++j) ASSERT_EQ(out[offset + j], d[j]) << c.length;
            offset += c.extracts[i];
        }
    }
}

TEST(RngPool, SixteenBytesTakeOneCollectionWhenTheEstimateCovers) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    uint8_t out[16];
    ASSERT_TRUE(pool.GetRandom(out, sizeof out));
    EXPECT_EQ(pool.collections(), 1u);
    EXPECT_EQ(h.sleeps, 0);
    EXPECT_EQ(pool.estimate(), 192 - 128);
}

// With sources that credit nothing, only the tick-seeded rand value (32 bits
// per collection) raises the estimate; each sleep stands for one collection
// by the sampling thread.
TEST(RngPool, GetRandomWaitsInTenMillisecondStepsUntilTheEstimateCovers) {
    const struct {
        std::size_t length;
        int sleeps;
        std::vector<std::size_t> extracts;
    } cases[] = {
        {10, 4, {10}},     // one collection (32), then four sleeps to 160
        {20, 6, {20, 0}},  // 32, sleep 64, 96, sleep 128, 160: extract; then 32 and four sleeps
        {0, 4, {0}},
    };
    for (const auto& c : cases) {
        Harness h;
        h.specs = {{DataSourceKind::WinAPI, {8, 0, 1}}};
        RngPool pool(h.env());
        h.sleepCollects = &pool;
        ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
        std::vector<uint8_t> out(c.length);
        ASSERT_TRUE(pool.GetRandom(out.data(), out.size())) << c.length;
        EXPECT_EQ(h.sleeps, c.sleeps) << c.length;
        EXPECT_EQ(h.updater.extracts, c.extracts) << c.length;
    }
}

// The kernel bytes change only after Initialize, so only the bytes drawn at
// extraction can make the outputs differ.
TEST(RngPool, EveryOutputDependsOnKernelBytes) {
    auto draw = [](uint8_t kernelByte) {
        Harness h;
        h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
        RngPool pool(h.env());
        EXPECT_TRUE(pool.Initialize(settingsFor(h.specs)));
        h.kernelByte = kernelByte;
        std::vector<uint8_t> out(20);
        EXPECT_TRUE(pool.GetRandom(out.data(), out.size()));
        return out;
    };
    // Everything else is fixed: equal kernel bytes, equal output.
    EXPECT_EQ(draw(0x11), draw(0x11));
    EXPECT_NE(draw(0x11), draw(0x22));
}

TEST(RngPool, KernelFailureAtExtractionFailsGetRandom) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    h.kernelFails = true;
    uint8_t out[20];
    RngSetLastError(0);
    EXPECT_FALSE(pool.GetRandom(out, sizeof out));
    EXPECT_EQ(RngGetLastError(), RNG_CSP_DATA);
}

TEST(RngPool, ExtractionIsFoldedBackIntoThePool) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    uint8_t a[19];
    ASSERT_TRUE(pool.GetRandom(a, sizeof a));
    ASSERT_EQ(h.updater.extractedFrom.size(), 1u);
    // GetRandom collects before it extracts, so only the fold-back can have
    // moved the pool away from the state that produced the bytes.
    EXPECT_NE(pool.updater()->pool(), h.updater.extractedFrom[0]);
}

TEST(RngPool, ReleaseShutsDownSourcesAndDropsTheUpdater) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}, {DataSourceKind::CSP, {10, 80, 2}}};
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    // Initialising again replaces the sources rather than adding to them.
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    EXPECT_EQ(h.sources.shutDowns, 2);
    ASSERT_TRUE(pool.Collect());
    EXPECT_EQ(h.sources.getDataCalls, 2);
    EXPECT_TRUE(pool.Release());
    EXPECT_EQ(h.sources.shutDowns, 4);
    uint8_t out[8];
    RngSetLastError(0);
    EXPECT_FALSE(pool.GetRandom(out, sizeof out));
    EXPECT_EQ(RngGetLastError(), RNG_NO_UPDATER);
}

TEST(RngPool, StartErrors) {
    corvan::testing::ScopedEnv noDisplay("DISPLAY", nullptr);  // no input event to wake on
    const struct {
        const char* name;
        void (*tweak)(RngSettings&);
        int32_t error;
    } cases[] = {
        {"keyboard events", [](RngSettings& s) { s.sampleOnKeyboardEvent = true; }, RNG_KEYBOARD_INIT},
        {"mouse events", [](RngSettings& s) { s.sampleOnMouseEvent = true; }, RNG_MOUSE_INIT},
        {"fixed timer of 0 ms",
         [](RngSettings& s) {
             s.fixedTimer = true;
             s.timerPeriod = 0;
         },
         RNG_FIXED_TIMER_START},
        {"feedback timer of 0 ms",
         [](RngSettings& s) {
             s.feedbackTimer = true;
             s.timerPeriod = 0;
         },
         RNG_FEEDBACK_TIMER_START},
    };
    for (const auto& c : cases) {
        Harness h;
        h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
        RngSettings s = settingsFor(h.specs);
        c.tweak(s);
        RngPool pool(h.env());
        ASSERT_TRUE(pool.Initialize(s)) << c.name;
        // A failed start leaves nothing running, and the next one tries the
        // whole start again rather than counting the pool as started.
        for (int attempt = 0; attempt < 2; ++attempt) {
            RngSetLastError(0);
            EXPECT_FALSE(pool.Start()) << c.name << ", attempt " << attempt;
            EXPECT_EQ(RngGetLastError(), c.error) << c.name << ", attempt " << attempt;
            EXPECT_FALSE(pool.running()) << c.name << ", attempt " << attempt;
        }
        EXPECT_TRUE(pool.Stop()) << c.name;
        EXPECT_FALSE(pool.running()) << c.name;
    }
}

TEST(RngPool, TimersDriveTheSamplingThreadUntilStop) {
    const struct {
        const char* name;
        bool fixed;
        bool feedback;
    } cases[] = {{"fixed timer", true, false}, {"feedback timer", false, true}, {"both", true, true}};
    for (const auto& c : cases) {
        Harness h;
        h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
        RngSettings s = settingsFor(h.specs);
        s.fixedTimer = c.fixed;
        s.feedbackTimer = c.feedback;
        s.timerPeriod = 1;
        s.feedbackModulus = 3;
        RngPool pool(h.env());
        ASSERT_TRUE(pool.Initialize(s)) << c.name;
        ASSERT_TRUE(pool.Start()) << c.name;
        EXPECT_TRUE(pool.running());
        EXPECT_TRUE(pool.Start()) << c.name;  // already running: nothing more
        ASSERT_TRUE(h.sources.waitForCalls(3)) << c.name;
        EXPECT_LT(pool.feedbackDelay(), 3u);
        // A running pool cannot be initialised again underneath its thread.
        RngSetLastError(0);
        EXPECT_FALSE(pool.Initialize(s));
        EXPECT_EQ(RngGetLastError(), RNG_BAD_PARAMETERS);
        EXPECT_TRUE(pool.Stop()) << c.name;
        EXPECT_FALSE(pool.running());
        EXPECT_GE(pool.collections(), 3u);
        EXPECT_TRUE(pool.Release());
        EXPECT_EQ(h.sources.getDataAfterShutDown, 0) << c.name;
    }
}

// Without timers the thread sleeps until something wakes it; Stop must wake
// it itself rather than wait for a tick that never comes (a hang here).
TEST(RngPool, StopWithoutTimersEndsTheThread) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(settingsFor(h.specs)));
    // Each round runs the loop once first, so that Stop usually finds the
    // thread back in its wait.
    for (int round = 1; round <= 20; ++round) {
        ASSERT_TRUE(pool.Start());
        pool.Trigger();
        ASSERT_TRUE(h.sources.waitForCalls(round));
        EXPECT_TRUE(pool.Stop());
        EXPECT_FALSE(pool.running());
    }
    EXPECT_EQ(h.sources.getDataCalls, 20);
}

TEST(RngPool, DestroyingARunningPoolStopsTheThreadBeforeShuttingSourcesDown) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
    {
        RngSettings s = settingsFor(h.specs);
        s.fixedTimer = true;
        s.timerPeriod = 1;
        RngPool pool(h.env());
        ASSERT_TRUE(pool.Initialize(s));
        ASSERT_TRUE(pool.Start());
        ASSERT_TRUE(h.sources.waitForCalls(2));
    }
    EXPECT_EQ(h.sources.shutDowns, 1);
    EXPECT_EQ(h.sources.getDataAfterShutDown, 0);
}

// Many callers at once, with the sampling thread running: every request gets
// its own bytes, even though the fakes deliver the same data every time.
TEST(RngPool, ConcurrentCallersNeverShareBytes) {
    Harness h;
    h.specs = {{DataSourceKind::WinAPI, {220, 160, 1}}};
    RngSettings s = settingsFor(h.specs);
    s.fixedTimer = true;
    s.timerPeriod = 1;
    RngPool pool(h.env());
    ASSERT_TRUE(pool.Initialize(s));
    ASSERT_TRUE(pool.Start());
    constexpr int kThreads = 6;
    constexpr int kEach = 40;
    using Request = std::array<uint8_t, 32>;
    std::vector<std::vector<Request>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&pool, &results, t] {
            for (int i = 0; i < kEach; ++i) {
                Request out{};
                if (pool.GetRandom(out.data(), out.size())) results[t].push_back(out);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(pool.Stop());
    std::vector<Request> all;
    for (const auto& r : results) all.insert(all.end(), r.begin(), r.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// ---- the Linux sources ----

TEST(RngSources, KernelSourceDeliversItsSampleAndReportsFailures) {
    CSPRandGenDataSource real(32, nullptr);
    EXPECT_EQ(real.sampleSize(), 32u);
    EXPECT_EQ(real.entropyBits(), 256);
    RngSetLastError(0);
    EXPECT_FALSE(real.Initialize());  // no generator at all
    EXPECT_EQ(RngGetLastError(), RNG_CSP_INIT);

    int calls = 0;
    CSPRandGenDataSource flaky(4, [&calls](uint8_t* out, std::size_t n) {
        std::memset(out, 0x5A, n);
        return ++calls == 1;
    });
    EXPECT_TRUE(flaky.Initialize());
    uint8_t out[4];
    RngSetLastError(0);
    EXPECT_FALSE(flaky.GetData(out));
    EXPECT_EQ(RngGetLastError(), RNG_CSP_DATA);
}

TEST(RngSources, LinuxSamplersFillExactlyTheirSampleSize) {
    WinAPIDataSource process;
    SystemInfoDataSource system;
    for (DataSource* source : {static_cast<DataSource*>(&process), static_cast<DataSource*>(&system)}) {
        ASSERT_TRUE(source->Initialize());
        std::vector<uint8_t> a(source->sampleSize() + 16, 0xCC);
        std::vector<uint8_t> b(a);
        ASSERT_TRUE(source->GetData(a.data()));
        ASSERT_TRUE(source->GetData(b.data()));
        for (std::size_t i = source->sampleSize(); i < a.size(); ++i) ASSERT_EQ(a[i], 0xCC) << i;
        // The clocks alone make two samples differ.
        EXPECT_NE(a, b);
        EXPECT_TRUE(source->ShutDown());
    }
    EXPECT_EQ(process.sampleSize(), 220u);
    EXPECT_EQ(process.entropyBits(), 160);
    EXPECT_EQ(system.sampleSize(), 424u);
    EXPECT_EQ(system.entropyBits(), 160);
}
