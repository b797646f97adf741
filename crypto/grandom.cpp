#include "crypto/grandom.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvan::crypto {

namespace {

std::mutex g_startMutex;
bool g_started = false;

}  // namespace

GRandomGenerator::GRandomGenerator() {
    // Pool and settings are created first, so that they outlive this object.
    RngPool& pool = processRngPool();
    (void)pool;
    RngSettings& s = processRngSettings();
    s.updaterKind = kRngSequentialUpdater;
    s.cspSource = true;
    s.systemInfoSource = true;
    s.fixedTimer = true;
    s.timerPeriod = 10;
}

GRandomGenerator::~GRandomGenerator() {
    RngPool& pool = processRngPool();
    pool.Stop();
    pool.Release();
    std::lock_guard<std::mutex> lock(g_startMutex);
    g_started = false;
}

GRandomGenerator& GRandomGenerator::instance() {
    static GRandomGenerator generator;
    return generator;
}

bool GRandomGenerator::start() {
    instance();
    std::lock_guard<std::mutex> lock(g_startMutex);
    if (g_started) return true;
    RngPool& pool = processRngPool();
    g_started = pool.Initialize(processRngSettings()) && pool.Start();
    return g_started;
}

void GRandomGenerator::generate(uint8_t* buffer, std::size_t length) {
    generateFrom(processRngPool(), buffer, length);
}

void GRandomGenerator::generateFrom(RngPool& pool, uint8_t* buffer, std::size_t length) {
    try {
        const std::vector<uint8_t> scratch(length, 0);
        if (!pool.GetRandom(buffer, length)) throw "RNG not correctly work.";
        if (std::equal(buffer, buffer + length, scratch.begin())) throw "RNG returned value is zero.";
    } catch (const char*) {
        throw;
    } catch (...) {
        throw "RNG misusage";
    }
}

bool GRandomGenerator::tryGenerate(uint8_t* buffer, std::size_t length) {
    if (length == 0) return true;
    if (!start()) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            generate(buffer, length);
            return true;
        } catch (const char*) {
            // An all-zero draw is refused; for short lengths it can happen
            // by chance, so draw once more.
        }
    }
    return false;
}

}  // namespace corvan::crypto
