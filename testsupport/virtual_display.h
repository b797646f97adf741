// An Xvfb of the test program's own. Xvfb picks a free display itself
// (-displayfd), so parallel test programs never race for one.
#pragma once

#include <memory>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/private_instance.h"

namespace corvan::testing {

class VirtualDisplay {
public:
    // Starts Xvfb with one screen of `screen` ("WxHxD") and waits up to 20 s
    // for the display it took.
    explicit VirtualDisplay(const std::string& screen);
    ~VirtualDisplay();  // stops the server by its PID
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Whether the Xvfb program is there at all.
    static bool available();
    // ":N", or empty when Xvfb is missing or did not come up.
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<TempFolder> folder_;
    std::unique_ptr<RunningChild> server_;
    std::string name_;
};

}  // namespace corvan::testing
