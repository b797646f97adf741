// A short tone, the way the desktop client announces a ready connection.
//
// Linux has no per-process speaker call: the tone goes to the controlling
// terminal. On a virtual console the kernel's tone generator plays it
// (KDMKTONE, which returns at once and stops by itself); on any other
// terminal the bell character stands in for it. A process without a
// controlling terminal (a desktop session started from the menu) stays
// silent.
#pragma once

namespace corvan::platform {

// False when no terminal took the tone or the bell.
bool beep(unsigned frequencyHz, unsigned milliseconds);

}  // namespace corvan::platform
