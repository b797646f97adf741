// The GUI program's end-to-end tests run on a virtual X server of their own
// with the X11 platform: Xvfb picks a free display itself (-displayfd), so
// parallel test programs never race for one. Without Xvfb the bench's
// offscreen platform is kept.
#include <cstdlib>
#include <memory>

#include "client/ui/testbench/testbench.h"
#include "testsupport/virtual_display.h"

int main(int argc, char** argv) {
    std::unique_ptr<corvan::testing::VirtualDisplay> xvfb;
    if (corvan::testing::VirtualDisplay::available()) {
        xvfb = std::make_unique<corvan::testing::VirtualDisplay>("1280x1024x24");
        if (!xvfb->name().empty()) {
            ::setenv("DISPLAY", xvfb->name().c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
    const int result = corvan::ui::testbench::runGuiTests(argc, argv);
    xvfb.reset();  // stopped by its PID
    return result;
}
