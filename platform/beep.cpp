#include "platform/beep.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace corvan::platform {

namespace {
// The programmable interval timer's input clock, which KDMKTONE divides.
constexpr unsigned kTimerClockHz = 1193180;
}  // namespace

bool beep(unsigned frequencyHz, unsigned milliseconds) {
    const int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool done = false;
    if (frequencyHz > 0 && milliseconds > 0) {
        const unsigned period = kTimerClockHz / frequencyHz;
        const unsigned long tone = (static_cast<unsigned long>(milliseconds & 0xFFFF) << 16) | (period & 0xFFFF);
        done = ::ioctl(fd, KDMKTONE, tone) == 0;
    }
    if (!done) done = ::write(fd, "\a", 1) == 1;
    ::close(fd);
    return done;
}

}  // namespace corvan::platform
