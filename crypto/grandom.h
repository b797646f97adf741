// GRandomGenerator: the process's front to its entropy pool. The one
// instance, created on first use, configures the pool; start() brings it up
// once and generate() serves every consumer of random bytes. Failures reach
// callers as thrown texts (const char*).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/entropy_pool.h"

namespace corvan::crypto {

class GRandomGenerator {
public:
    // Writes the pool's configuration into processRngSettings(): the CSP
    // (kernel) and system-information sources, updater kind 1, the fixed
    // timer at a 10 ms period; everything else keeps its initial value.
    GRandomGenerator();
    // Stops and releases the process pool.
    ~GRandomGenerator();
    GRandomGenerator(const GRandomGenerator&) = delete;
    GRandomGenerator& operator=(const GRandomGenerator&) = delete;

    // The process-wide instance.
    static GRandomGenerator& instance();

    // Initialises the process pool with the settings and starts it; true when
    // both succeed (RngGetLastError tells why not). Once it has succeeded,
    // later calls return true without doing anything.
    static bool start();

    // Fills length bytes from the process pool. Throws "RNG not correctly
    // work." when the pool fails, "RNG returned value is zero." when every
    // byte is zero (always so for length 0), "RNG misusage" for anything else
    // that goes wrong.
    static void generate(uint8_t* buffer, std::size_t length);

    // For callers that report failures by result: starts the generator when
    // needed and fills length bytes, drawing once more when a draw came out
    // all zero. False when the generator cannot start or keeps failing;
    // true at once for length 0.
    static bool tryGenerate(uint8_t* buffer, std::size_t length);

    // generate() against a given pool.
    static void generateFrom(RngPool& pool, uint8_t* buffer, std::size_t length);
};

}  // namespace corvan::crypto
