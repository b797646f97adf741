// A descriptor closed when it goes out of scope.
#pragma once

#include <unistd.h>

namespace corvan::platform {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Hands the descriptor over; this one closes nothing then.
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

}  // namespace corvan::platform
