#include "testsupport/virtual_display.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace corvan::testing {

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
    return {};
}

}  // namespace

bool VirtualDisplay::available() { return ::access(kXvfb, X_OK) == 0; }

VirtualDisplay::VirtualDisplay(const std::string& screen) {
    if (!available()) return;
    folder_ = std::make_unique<TempFolder>("corvan-x");
    const auto out = folder_->path() / "xvfb.out";
    // -noreset: a server that resets when its last client leaves drops a
    // client still in its connection set-up at that moment, so a program
    // starting while a probe (xwininfo) disconnects could not connect.
    server_ = std::make_unique<RunningChild>(
        std::vector<std::string>{kXvfb, "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", screen},
        out.string());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((name_ = displayWritten(out)).empty() && server_->running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

VirtualDisplay::~VirtualDisplay() {
    server_.reset();
    folder_.reset();
}

}  // namespace corvan::testing
