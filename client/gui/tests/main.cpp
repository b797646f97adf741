// The GUI program's end-to-end tests run on a virtual X server of their own
// with the X11 platform: Xvfb picks a free display itself (-displayfd), so
// parallel test programs never race for one. Without Xvfb the bench's
// offscreen platform is kept.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "client/ui/testbench/testbench.h"
#include "testsupport/child_process.h"
#include "testsupport/private_instance.h"

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";

// The display Xvfb wrote: a whole line of digits alone (its complaints
// about displays taken by others share the file).
std::string displayWritten(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
    }
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<corvan::testing::TempFolder> folder;
    std::unique_ptr<corvan::testing::RunningChild> xvfb;
    if (::access(kXvfb, X_OK) == 0) {
        folder = std::make_unique<corvan::testing::TempFolder>("corvan-gui-e2e-x");
        const auto out = folder->path() / "xvfb.out";
        xvfb = std::make_unique<corvan::testing::RunningChild>(
            std::vector<std::string>{kXvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
            out.string());
        std::string display;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((display = displayWritten(out)).empty() && xvfb->running() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!display.empty()) {
            ::setenv("DISPLAY", display.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
    }
    const int result = corvan::ui::testbench::runGuiTests(argc, argv);
    xvfb.reset();  // stopped by its PID
    return result;
}
