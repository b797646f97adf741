#include "platform/kernel_random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace corvan::platform {

bool kernelRandom(void* buffer, std::size_t length) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // getrandom returns at most 32 MiB - 1 per call.
        const std::size_t chunk = std::min<std::size_t>(length, 0x1ffffff);
        const ssize_t got = getrandom(p, chunk, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace corvan::platform
