// The tone: the sine samples the sound server gets, the keyboard bell set
// for one ring and put back, and which backend plays a tone in each mode.
#include "platform/beep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/private_instance.h"
#include "testsupport/virtual_display.h"

namespace corvan::platform {
namespace {

// Sign changes between the samples that are not zero.
int zeroCrossings(const std::vector<std::int16_t>& samples) {
    int crossings = 0;
    int last = 0;
    for (std::int16_t s : samples) {
        const int sign = (s > 0) - (s < 0);
        if (sign == 0) continue;
        if (last != 0 && sign != last) ++crossings;
        last = sign;
    }
    return crossings;
}

TEST(SineTone, PitchAndLengthOfTheTwoAnnouncements) {
    const struct {
        unsigned hz, ms, rate;
    } cases[] = {{1000, 150, 44100}, {2000, 100, 44100}, {1000, 150, 48000}, {440, 50, 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz, " + std::to_string(c.ms) + " ms at " +
                     std::to_string(c.rate));
        const std::vector<std::int16_t> samples = sineTone(c.hz, c.ms, c.rate);
        ASSERT_EQ(samples.size(), std::size_t{c.rate} * c.ms / 1000);
        // Two crossings a period; the fades may hide one at either end.
        const int expected = static_cast<int>(2 * c.hz * c.ms / 1000);
        EXPECT_NEAR(zeroCrossings(samples), expected, 2);
        int peak = 0;
        for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
        EXPECT_GT(peak, 32767 / 4);
        EXPECT_LT(peak, 32767 / 2);
        // Faded in and out: no click at either end.
        EXPECT_LT(std::abs(static_cast<int>(samples.front())), 100);
        EXPECT_LT(std::abs(static_cast<int>(samples.back())), 2000);
    }
}

TEST(SineTone, EmptyOrOverlongRequests) {
    EXPECT_TRUE(sineTone(1000, 0, 44100).empty());
    EXPECT_EQ(sineTone(1000, 60000, 44100).size(), 44100u * 2);  // cut at two seconds
    const std::vector<std::int16_t> still = sineTone(0, 100, 44100);
    ASSERT_EQ(still.size(), 4410u);
    for (std::int16_t s : still) ASSERT_EQ(s, 0);
}

// A display's bell: what was set and rung, in order.
class FakeBell final : public BellDisplay {
public:
    FakeBell(std::optional<std::pair<int, int>> settings) : settings_(settings) {}
    bool bellSettings(int& pitch, int& duration) override {
        if (!settings_) return false;
        pitch = settings_->first;
        duration = settings_->second;
        return true;
    }
    void setBell(int pitch, int duration) override {
        calls.push_back("set " + std::to_string(pitch) + " " + std::to_string(duration));
    }
    void ring() override { calls.emplace_back("ring"); }
    std::vector<std::string> calls;

private:
    std::optional<std::pair<int, int>> settings_;
};

TEST(KeyboardBell, RingsAtThePitchForTheLengthAndPutsTheUsersBellBack) {
    FakeBell user(std::pair{400, 100});
    EXPECT_TRUE(ringKeyboardBell(user, 1000, 150));
    EXPECT_EQ(user.calls, (std::vector<std::string>{"set 1000 150", "ring", "set 400 100"}));

    FakeBell ready(std::pair{750, 40});
    EXPECT_TRUE(ringKeyboardBell(ready, 2000, 100));
    EXPECT_EQ(ready.calls, (std::vector<std::string>{"set 2000 100", "ring", "set 750 40"}));

    // Settings it cannot read are settings it cannot put back: no ring.
    FakeBell unknown(std::nullopt);
    EXPECT_FALSE(ringKeyboardBell(unknown, 1000, 150));
    EXPECT_TRUE(unknown.calls.empty());
}

TEST(KeyboardBell, NoDisplayNoBell) {
    {
        testing::ScopedEnv none("DISPLAY", nullptr);
        EXPECT_EQ(openBellDisplay(), nullptr);
        EXPECT_FALSE(keyboardBellTone(1000, 150));
    }
    testing::ScopedEnv empty("DISPLAY", "");
    EXPECT_EQ(openBellDisplay(), nullptr);
    EXPECT_FALSE(keyboardBellTone(1000, 150));
}

// No sound server in the runtime folder and none named: not asked, and
// nothing is left in the runtime folder or the home.
TEST(SoundServer, NoneListeningIsNotAskedAndLeavesNothing) {
    testing::TempFolder runtime("corvan-tone");
    testing::TempFolder home("corvan-tone-home");
    testing::ScopedEnv server("PULSE_SERVER", nullptr);
    testing::ScopedEnv folder("XDG_RUNTIME_DIR", runtime.path().c_str());
    testing::ScopedEnv user("HOME", home.path().c_str());
    EXPECT_FALSE(soundServerTone(1000, 150));
    {
        testing::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
        EXPECT_FALSE(soundServerTone(2000, 100));
    }
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// A real X server's bell: rung through libX11 and left with the settings
// the user had.
TEST(KeyboardBell, AnXServersBellKeepsTheUsersSettings) {
    if (!testing::VirtualDisplay::available()) GTEST_SKIP() << "no Xvfb";
    testing::VirtualDisplay server("320x240x24");
    ASSERT_FALSE(server.name().empty());
    testing::ScopedEnv display("DISPLAY", server.name().c_str());
    {
        const std::unique_ptr<BellDisplay> user = openBellDisplay();
        ASSERT_NE(user, nullptr);
        user->setBell(523, 77);
    }
    EXPECT_TRUE(keyboardBellTone(1000, 150));
    EXPECT_TRUE(keyboardBellTone(2000, 100));
    const std::unique_ptr<BellDisplay> after = openBellDisplay();
    ASSERT_NE(after, nullptr);
    int pitch = 0, duration = 0;
    ASSERT_TRUE(after->bellSettings(pitch, duration));
    EXPECT_EQ(pitch, 523);
    EXPECT_EQ(duration, 77);
}

// Backends that record their calls and play or not as the case says.
struct Recorder {
    std::vector<std::string> calls;
    ToneBackends backends(bool server, bool bell, bool terminal) {
        auto one = [this](const char* name, bool plays) {
            return [this, name, plays](unsigned hz, unsigned ms) {
                calls.push_back(std::string(name) + " " + std::to_string(hz) + " " + std::to_string(ms));
                return plays;
            };
        };
        return ToneBackends{one("server", server), one("bell", bell), one("terminal", terminal)};
    }
};

TEST(PlayTone, DesktopFallsBackInOrderAndConsoleKeepsTheTerminal) {
    const struct {
        const char* what;
        ToneMode mode;
        bool server, bell, terminal;
        std::vector<std::string> calls;
        bool played;
    } cases[] = {
        {"desktop with a sound server", ToneMode::Desktop, true, true, true, {"server 1000 150"}, true},
        {"desktop without a sound server",
         ToneMode::Desktop,
         false,
         true,
         true,
         {"server 1000 150", "bell 1000 150"},
         true},
        {"desktop without a display",
         ToneMode::Desktop,
         false,
         false,
         true,
         {"server 1000 150", "bell 1000 150", "terminal 1000 150"},
         true},
        {"desktop where nothing plays",
         ToneMode::Desktop,
         false,
         false,
         false,
         {"server 1000 150", "bell 1000 150", "terminal 1000 150"},
         false},
        {"console", ToneMode::Console, true, true, true, {"terminal 1000 150"}, true},
        {"console without a terminal", ToneMode::Console, true, true, false, {"terminal 1000 150"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder r;
        EXPECT_EQ(playTone(c.mode, r.backends(c.server, c.bell, c.terminal), 1000, 150), c.played);
        EXPECT_EQ(r.calls, c.calls);
    }
    // Missing backends count as ones that do not play.
    EXPECT_FALSE(playTone(ToneMode::Desktop, ToneBackends{}, 2000, 100));
    EXPECT_FALSE(playTone(ToneMode::Console, ToneBackends{}, 2000, 100));
}

}  // namespace
}  // namespace corvan::platform
