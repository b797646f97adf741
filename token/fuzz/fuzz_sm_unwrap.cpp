// Unwraps arbitrary bytes as a secure-messaging response. The first byte
// picks the channel's algorithm, so every cipher's padding and CRC checks
// run on random blocks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "token/tovi3/tovi3_lib.h"
#include "token/tovi3/tovi3_sm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const uint8_t kAlgorithms[] = {20, 36, 52, 53, 54, 68};
    corvan::token::Tovi3ChannelState state;
    state.algorithmId = kAlgorithms[data[0] % sizeof kAlgorithms];
    for (size_t i = 0; i < sizeof state.sessionKeys; ++i) state.sessionKeys[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> inner;
    (void)corvan::token::Tovi3UnwrapWith(state, std::span<const uint8_t>(data + 1, size - 1), inner);
    return 0;
}
