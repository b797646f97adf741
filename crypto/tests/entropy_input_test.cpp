// The mouse and keyboard sources and the wake-on-input triggers on a real
// X display: an Xvfb of the test's own (it picks a free display itself with
// -displayfd), driven through XTest.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "crypto/entropy_pool.h"
#include "platform/input_hooks.h"
#include "testsupport/private_instance.h"
#include "testsupport/virtual_display.h"

#if CORVAN_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

using namespace corvan::crypto;
using corvan::platform::InputHookKind;

namespace {

#if CORVAN_HAVE_XTEST
// Repeats `step` until `done`; the limit only keeps a broken build from hanging.
bool eventually(const std::function<void()>& step, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        step();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class DisplayInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (!corvan::testing::VirtualDisplay::available()) GTEST_SKIP() << "no Xvfb";
        xvfb_ = std::make_unique<corvan::testing::VirtualDisplay>("640x480x24");
        const std::string display = xvfb_->name();
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        env_ = std::make_unique<corvan::testing::ScopedEnv>("DISPLAY", display.c_str());
        driver_ = XOpenDisplay(display.c_str());
        ASSERT_NE(driver_, nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(driver_, &event, &error, &major, &minor)) GTEST_SKIP() << "no XTest";
    }
    void TearDown() override {
        if (driver_ != nullptr) XCloseDisplay(driver_);
        env_.reset();
        xvfb_.reset();
    }
    void moveMouse() {
        XTestFakeMotionEvent(driver_, -1, 10 + (step_++ % 600), 20, CurrentTime);
        XFlush(driver_);
    }
    void pressKey(KeySym key) {
        const KeyCode code = XKeysymToKeycode(driver_, key);
        XTestFakeKeyEvent(driver_, code, True, CurrentTime);
        XTestFakeKeyEvent(driver_, code, False, CurrentTime);
        XFlush(driver_);
    }

    std::unique_ptr<corvan::testing::VirtualDisplay> xvfb_;
    std::unique_ptr<corvan::testing::ScopedEnv> env_;
    Display* driver_ = nullptr;
    int step_ = 0;
};

// Mouse moves and key presses anywhere on the display reach the sources'
// hooks, and with no timer at all they alone wake the sampler.
TEST_F(DisplayInput, MouseAndKeyEventsFeedTheSourcesAndWakeTheSampler) {
    RngSettings s;
    s.mouseSource = true;
    s.keyboardSource = true;
    s.sampleOnMouseEvent = true;
    s.sampleOnKeyboardEvent = true;
    RngPool pool;
    RngSetLastError(0);
    ASSERT_TRUE(pool.Initialize(s)) << RngGetLastError();
    EXPECT_TRUE(corvan::platform::inputHookInstalled(InputHookKind::Mouse));
    EXPECT_TRUE(corvan::platform::inputHookInstalled(InputHookKind::Keyboard));
    ASSERT_TRUE(pool.Start()) << RngGetLastError();

    const auto mice = corvan::platform::inputEventCount(InputHookKind::Mouse);
    const auto keys = corvan::platform::inputEventCount(InputHookKind::Keyboard);
    const auto collections = pool.collections();
    EXPECT_TRUE(eventually([&] { moveMouse(); },
                           [&] { return corvan::platform::inputEventCount(InputHookKind::Mouse) > mice; }));
    EXPECT_TRUE(eventually([&] { pressKey(XK_q); },
                           [&] { return corvan::platform::inputEventCount(InputHookKind::Keyboard) > keys; }));
    EXPECT_TRUE(eventually([&] { moveMouse(); }, [&] { return pool.collections() > collections; }));

    // What the sources sample is the latest event: the key pressed last.
    corvan::platform::InputEventWords words{};
    ASSERT_TRUE(corvan::platform::latestInputEvent(InputHookKind::Keyboard, words));
    EXPECT_EQ(words[0], XKeysymToKeycode(driver_, XK_q));
    ASSERT_TRUE(corvan::platform::latestInputEvent(InputHookKind::Mouse, words));
    EXPECT_NE(words[2], 0u) << "the event time";

    EXPECT_TRUE(pool.Stop());
    EXPECT_TRUE(pool.Release());
    EXPECT_FALSE(corvan::platform::inputHookInstalled(InputHookKind::Mouse));
    EXPECT_FALSE(corvan::platform::inputHookInstalled(InputHookKind::Keyboard));
}

// The X server goes away while both hooks are installed: the process lives
// on, the hooks end, and the sources fail with their codes from then on; a
// new user is refused, and once the last user has let go a new start meets
// the missing server with its code too.
TEST_F(DisplayInput, AServerThatGoesAwayEndsTheHooksNotTheProcess) {
    MouseDataSource mouse;
    KeyboardDataSource keyboard;
    ASSERT_TRUE(mouse.Initialize());
    ASSERT_TRUE(keyboard.Initialize());
    const auto mice = corvan::platform::inputEventCount(InputHookKind::Mouse);
    ASSERT_TRUE(eventually([&] { moveMouse(); },
                           [&] { return corvan::platform::inputEventCount(InputHookKind::Mouse) > mice; }));
    XCloseDisplay(driver_);
    driver_ = nullptr;
    xvfb_.reset();
    ASSERT_TRUE(eventually([] {}, [] {
        return !corvan::platform::inputHookInstalled(InputHookKind::Mouse) &&
               !corvan::platform::inputHookInstalled(InputHookKind::Keyboard);
    }));
    uint8_t data[12];
    RngSetLastError(0);
    EXPECT_FALSE(mouse.GetData(data));
    EXPECT_EQ(RngGetLastError(), RNG_MOUSE_DATA);
    EXPECT_FALSE(keyboard.GetData(data));
    EXPECT_EQ(RngGetLastError(), RNG_KEYBOARD_DATA);
    MouseDataSource another;
    EXPECT_FALSE(another.Initialize());
    EXPECT_EQ(RngGetLastError(), RNG_MOUSE_INIT);
    EXPECT_TRUE(another.ShutDown());
    EXPECT_TRUE(mouse.ShutDown());
    EXPECT_TRUE(keyboard.ShutDown());
    MouseDataSource later;
    RngSetLastError(0);
    EXPECT_FALSE(later.Initialize());
    EXPECT_EQ(RngGetLastError(), RNG_MOUSE_INIT);
}
#endif

// Without a display the sources and triggers fail with their codes.
TEST(InputSources, FailWithTheirCodesWithoutADisplay) {
    corvan::testing::ScopedEnv noDisplay("DISPLAY", nullptr);
    MouseDataSource mouse;
    RngSetLastError(0);
    EXPECT_FALSE(mouse.Initialize());
    EXPECT_EQ(RngGetLastError(), RNG_MOUSE_INIT);
    uint8_t data[12];
    EXPECT_FALSE(mouse.GetData(data));
    EXPECT_EQ(RngGetLastError(), RNG_MOUSE_DATA);
    EXPECT_TRUE(mouse.ShutDown());
    KeyboardDataSource keyboard;
    EXPECT_FALSE(keyboard.Initialize());
    EXPECT_EQ(RngGetLastError(), RNG_KEYBOARD_INIT);
    EXPECT_FALSE(keyboard.GetData(data));
    EXPECT_EQ(RngGetLastError(), RNG_KEYBOARD_DATA);
    EXPECT_TRUE(keyboard.ShutDown());
}

}  // namespace
