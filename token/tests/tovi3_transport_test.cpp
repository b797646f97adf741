#include <condition_variable>
#include <cstring>
#include <mutex>

#include "sim/tovi3_device.h"
#include "token/tests/sim_fixture.h"
#include "token/tovi3/tovi3_hid.h"

namespace corvan::token {
namespace {

using testing::SimTokens;

std::vector<uint8_t> echoCommand(size_t dataLength) {
    std::vector<uint8_t> apdu = {0x80, sim::kSimInsEcho, 0x00, 0x00, static_cast<uint8_t>(dataLength)};
    for (size_t i = 0; i < dataLength; ++i) apdu.push_back(static_cast<uint8_t>(i * 7 + 1));
    return apdu;
}

std::vector<uint8_t> sizedCommand(uint16_t n) {
    return {0x80, sim::kSimInsSized, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

using Tovi3Transport = SimTokens;

TEST_F(Tovi3Transport, EnumerationKeepsAtMostThirtyTwoTokensAndOnlyTokens) {
    attach(64, 64, 1, 0x1234);  // another product of the same vendor
    std::vector<std::string> paths;
    ASSERT_EQ(Tovi3HidEnumerate(paths), 0);
    EXPECT_TRUE(paths.empty());
    for (int i = 0; i < 33; ++i) attach();
    ASSERT_EQ(Tovi3HidEnumerate(paths), 0);
    EXPECT_EQ(paths.size(), 32u);
}

TEST_F(Tovi3Transport, OpenFindsThePathWithoutRegardToCaseAndReadsTheReportLengths) {
    const std::string path = attach(32, 48);
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_NE(upper, path);
    std::unique_ptr<Tovi3HidDevice> dev;
    ASSERT_EQ(Tovi3HidOpen(upper, dev), 0);
    EXPECT_EQ(dev->devicePath, path);
    EXPECT_EQ(dev->inputReportLength, 32u);
    EXPECT_EQ(dev->outputReportLength, 48u);
    EXPECT_EQ(dev->versionNumber, 0x0100);
    std::unique_ptr<Tovi3HidDevice> none;
    EXPECT_EQ(Tovi3HidOpen(path + "x", none), kErrBadUnit);
    EXPECT_FALSE(none);
    EXPECT_EQ(Tovi3HidClose(dev), 0);
    EXPECT_EQ(Tovi3HidClose(dev), kErrInvalidParameter);
}

// Commands over several frames, answers over several reports (R = 20 gives
// 15 answer bytes per report), checked byte for byte by the simulated token.
TEST_F(Tovi3Transport, ExchangeRoundTripsAcrossFrameAndReportBoundaries) {
    const std::string path = attach(20, 64);
    std::unique_ptr<Tovi3HidDevice> dev;
    ASSERT_EQ(Tovi3HidOpen(path, dev), 0);
    for (size_t n : {1u, 48u, 49u, 50u, 103u, 200u, 255u}) {
        const auto apdu = echoCommand(n);
        std::vector<uint8_t> answer(kExchangeBufferSize);
        uint16_t len = 0;
        ASSERT_EQ(Tovi3HidExchange(dev.get(), apdu.data(), apdu.size(), answer.data(), answer.size(), &len), 0) << n;
        ASSERT_EQ(len, n + 2) << n;
        EXPECT_TRUE(std::equal(apdu.begin() + 5, apdu.end(), answer.begin())) << n;
        EXPECT_EQ(answer[n], 0x90);
        EXPECT_EQ(answer[n + 1], 0x00);
    }
    EXPECT_EQ(counter(path, sim::kChecksumErrors), 0u);
    EXPECT_EQ(counter(path, sim::kFramingErrors), 0u);
    EXPECT_EQ(counter(path, sim::kCommandsDone), 7u);
}

TEST_F(Tovi3Transport, ReportsOfAForeignSessionAreSkipped) {
    const std::string path = attach(24, 64);
    ASSERT_TRUE(control().control(path, sim::kOptForeignReports, 1));
    std::unique_ptr<Tovi3HidDevice> dev;
    ASSERT_EQ(Tovi3HidOpen(path, dev), 0);
    const auto apdu = sizedCommand(100);
    std::vector<uint8_t> answer(kExchangeBufferSize);
    uint16_t len = 0;
    ASSERT_EQ(Tovi3HidExchange(dev.get(), apdu.data(), apdu.size(), answer.data(), answer.size(), &len), 0);
    ASSERT_EQ(len, 102);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(answer[i], static_cast<uint8_t>(i)) << i;
}

// The answer length comes from the token: the 4094-byte cap of the
// collecting buffer and the caller's capacity bound it.
TEST_F(Tovi3Transport, AnswerLengthsAreBoundedBeforeUse) {
    const std::string path = attach(64, 64);
    std::unique_ptr<Tovi3HidDevice> dev;
    ASSERT_EQ(Tovi3HidOpen(path, dev), 0);
    const struct {
        uint16_t dataBytes;  // the answer is these plus the status word
        size_t capacity;
        int32_t result;
    } cases[] = {
        {4092, 4094, 0},
        {4093, 8192, kErrInvalidData},  // 4095 bytes
        {2998, 3000, 0},
        {2999, 3000, kErrInvalidData},
    };
    for (const auto& c : cases) {
        const auto apdu = sizedCommand(c.dataBytes);
        std::vector<uint8_t> answer(c.capacity);
        uint16_t len = 0;
        EXPECT_EQ(Tovi3HidExchange(dev.get(), apdu.data(), apdu.size(), answer.data(), answer.size(), &len), c.result)
            << c.dataBytes;
        if (c.result == 0) {
            EXPECT_EQ(len, c.dataBytes + 2);
            EXPECT_EQ(answer[c.dataBytes - 1], static_cast<uint8_t>(c.dataBytes - 1));
        }
    }
    // A token that claims more than it sends.
    ASSERT_TRUE(control().control(path, sim::kOptDeclaredLength, 0xFFFF));
    const auto apdu = sizedCommand(10);
    std::vector<uint8_t> answer(3000);
    uint16_t len = 0;
    EXPECT_EQ(Tovi3HidExchange(dev.get(), apdu.data(), apdu.size(), answer.data(), answer.size(), &len),
              kErrInvalidData);
    EXPECT_EQ(len, 0);
}

TEST_F(Tovi3Transport, ProbeAndExchangeAfterRemoval) {
    const std::string path = attach(64, 64);
    std::unique_ptr<Tovi3HidDevice> dev;
    ASSERT_EQ(Tovi3HidOpen(path, dev), 0);
    EXPECT_EQ(Tovi3HidProbe(dev.get()), 0);
    EXPECT_EQ(counter(path, sim::kProbesEchoed), 1u);
    EXPECT_EQ(Tovi3HidProbe(nullptr), kErrInvalidHandle);

    const auto apdu = echoCommand(4);
    std::vector<uint8_t> answer(3000);
    uint16_t len = 0;
    EXPECT_EQ(Tovi3HidExchange(dev.get(), nullptr, 4, answer.data(), answer.size(), &len), kErrInvalidParameter);
    ASSERT_TRUE(control().detach(path));
    EXPECT_NE(Tovi3HidProbe(dev.get()), 0);
    EXPECT_NE(Tovi3HidExchange(dev.get(), apdu.data(), apdu.size(), answer.data(), answer.size(), &len), 0);
}

struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, int>> events;
};

void onChange(const std::string& path, int arrival, uintptr_t ctx) {
    auto* h = reinterpret_cast<Heard*>(ctx);
    std::lock_guard<std::mutex> g(h->m);
    h->events.emplace_back(path, arrival);
    h->cv.notify_all();
}

TEST_F(Tovi3Transport, WatcherReportsTokenArrivalsAndRemovalsOnly) {
    Heard heard;
    std::unique_ptr<Tovi3HidWatcher> w;
    EXPECT_EQ(Tovi3HidStartWatcher(w, nullptr, 0), kErrInvalidParameter);
    ASSERT_EQ(Tovi3HidStartWatcher(w, onChange, reinterpret_cast<uintptr_t>(&heard)), 0);
    const std::string other = attach(64, 64, 1, 0x1234);
    const std::string token = attach();
    ASSERT_TRUE(control().detach(other));
    ASSERT_TRUE(control().detach(token));
    {
        std::unique_lock<std::mutex> g(heard.m);
        ASSERT_TRUE(heard.cv.wait_for(g, std::chrono::seconds(20), [&] { return heard.events.size() >= 2; }));
    }
    EXPECT_EQ(Tovi3HidStopWatcher(w), 0);
    EXPECT_FALSE(w);
    const std::vector<std::pair<std::string, int>> expected = {{token, 1}, {token, 0}};
    EXPECT_EQ(heard.events, expected);
}

TEST(Tovi3Random, FillsTheBuffer) {
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_NE(Tovi3GenRandom(a, sizeof a), 0);
    ASSERT_NE(Tovi3GenRandom(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(Tovi3GenRandom(nullptr, 8), 0);
}

}  // namespace
}  // namespace corvan::token
