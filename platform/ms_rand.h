// The Microsoft C run-time's srand/rand generator, with its state held by
// each instance instead of by the process. Stored data depends on this exact
// sequence (state = state * 214013 + 2531011, result = bits 16 to 30), so it
// never goes through the C library's own rand(), whose sequence differs.
#pragma once

#include <cstdint>

namespace corvan::platform {

class MsRand {
public:
    static constexpr int kRandMax = 0x7fff;

    MsRand() = default;
    explicit MsRand(uint32_t seed) : state_(seed) {}

    void srand(uint32_t seed) { state_ = seed; }

    // The next value, 0 to kRandMax.
    int rand() {
        state_ = state_ * 214013u + 2531011u;
        return static_cast<int>((state_ >> 16) & 0x7fffu);
    }

private:
    uint32_t state_ = 1;  // the run-time's state before any srand
};

}  // namespace corvan::platform
