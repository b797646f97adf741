// The Tovi3 library's host random bytes (challenges, host randoms, fresh
// reference data), drawn from the process's GRandomGenerator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvan::token {

// Fills `length` bytes; false when the generator cannot start or fails.
bool Tovi3HostRandom(uint8_t* buffer, size_t length);

}  // namespace corvan::token
