// Walks arbitrary bytes as the master file's control parameters for the
// label, with every capacity a caller may give.
#include <cstddef>
#include <cstdint>
#include <span>

#include "token/tovi3/tovi3_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t out[255];
    const uint8_t capacity = static_cast<uint8_t>(16 + data[0] % 240);
    const uint8_t n = corvan::token::Tovi3FcpLabel(std::span<const uint8_t>(data + 1, size - 1), out, capacity);
    if (n > 16 || n > capacity) __builtin_trap();
    return 0;
}
