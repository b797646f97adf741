// Random bytes from the kernel's generator (getrandom). This takes the place
// of the cryptographic service provider's random generator.
#pragma once

#include <cstddef>

namespace corvan::platform {

// Fills length bytes; blocks only while the kernel's generator has not yet
// been seeded after boot. False (errno kept) when the kernel refuses.
bool kernelRandom(void* buffer, std::size_t length);

}  // namespace corvan::platform
