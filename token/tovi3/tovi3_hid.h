// The lowest layer of the Tovi3 library: finding Tovi3 tokens on the HID
// bus, opening one by its path, moving a command to the token and its
// answer back as a train of HID reports, the liveness probe, and the watcher
// of arrivals and removals. Results are the platform's error numbers as the
// library has always reported them (0 = success).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/hid_bus.h"

namespace corvan::token {

// Error numbers of the transport.
constexpr int32_t kErrInvalidHandle = 6;
constexpr int32_t kErrNotEnoughMemory = 8;
constexpr int32_t kErrInvalidData = 13;  // an answer longer than the buffers allow
constexpr int32_t kErrBadUnit = 20;      // no attached token has that path
constexpr int32_t kErrGenFailure = 31;   // not open, or the bus failed
constexpr int32_t kErrInvalidParameter = 87;
constexpr int32_t kErrWaitTimeout = 258;
constexpr int32_t kErrDeviceNotConnected = 1167;  // removed while open
constexpr int32_t kErrSendFailed = -1;

constexpr uint16_t kTovi3VendorId = 0xF6B5;
constexpr uint16_t kTovi3ProductId = 0xBD60;
constexpr size_t kTovi3MaxEnumerated = 32;

constexpr uint8_t kFrameTokenCommand = 0xF0;
constexpr uint8_t kFrameProbe = 0x06;
constexpr size_t kFrameOverhead = 10;  // report id, command, frame, frames, length, session (4), check byte
constexpr size_t kAnswerHeader = 5;    // report id and session of an input report

// The collecting buffer of an exchange: a 16-bit length and at most 4094 bytes.
constexpr size_t kExchangeBufferSize = 4096;
constexpr size_t kMaxAnswer = kExchangeBufferSize - 2;

// Time limits. Every report read of a command exchange is bounded, so that a
// process holding the token lock cannot wait forever on a silent token.
constexpr int kExchangeReadLimitMs = 10000;
constexpr int kExchangeWriteLimitMs = 5000;
constexpr int kProbeLimitMs = 500;

struct Tovi3HidDevice {
    uint32_t outputReportLength = 0;  // including the report id byte
    uint32_t inputReportLength = 0;   // including the report id byte
    std::unique_ptr<platform::HidDevice> handle;  // null when closed
    uint32_t sessionNumber = 0;  // marks this host's reports
    std::string devicePath;
    uint16_t versionNumber = 0;
    std::string stableId;  // the bus's stable id of the device (bus and port)
};

// The report frames of a message of n bytes for output reports of L bytes:
// floor(n / (L - 10)) + 1 frames. Empty when L leaves no room for payload or
// the message needs more than 255 frames.
std::vector<std::vector<uint8_t>> Tovi3BuildFrames(uint8_t command, uint32_t session, std::span<const uint8_t> message,
                                                   size_t outputReportLength);

int32_t Tovi3HidEnumerate(std::vector<std::string>& paths);
int32_t Tovi3HidOpen(const std::string& path, std::unique_ptr<Tovi3HidDevice>& device);
int32_t Tovi3HidClose(std::unique_ptr<Tovi3HidDevice>& device);
int32_t Tovi3HidReadCaps(Tovi3HidDevice* device);

int32_t Tovi3HidSendFrames(Tovi3HidDevice* device, uint8_t command, std::span<const uint8_t> message, int limitMs);
// Collects `want` payload bytes from the reports of this host's session
// (and, with `echo`, the echo of its probe), skipping the reports of others.
int32_t Tovi3HidReadReports(Tovi3HidDevice* device, uint8_t* buffer, size_t want, bool echo, int limitMs);

// Sends a command and returns the token's answer (data, SW1, SW2) in
// `answer`, which holds `capacity` bytes; an answer that does not fit is
// refused with kErrInvalidData.
int32_t Tovi3HidExchange(Tovi3HidDevice* device, const uint8_t* command, size_t length, uint8_t* answer,
                         size_t capacity, uint16_t* answerLength);

// 0 when the token echoes the probe; 1 when it answers wrongly; 258 when
// the write or the read did not finish within 500 ms; else their error.
int32_t Tovi3HidProbe(Tovi3HidDevice* device);

using Tovi3HidHandler = void (*)(const std::string& path, int arrival, uintptr_t context);

struct Tovi3HidWatcher {
    std::unique_ptr<platform::HidMonitor> monitor;
    Tovi3HidHandler handler = nullptr;
    uintptr_t context = 0;
    std::thread thread;
    std::atomic<bool> failed{false};
};

// Starts a thread that calls handler(path, 1 or 0, context) for every
// arrival and removal of a Tovi3 token; the handler runs on that thread.
int32_t Tovi3HidStartWatcher(std::unique_ptr<Tovi3HidWatcher>& watcher, Tovi3HidHandler handler, uintptr_t context);
int32_t Tovi3HidStopWatcher(std::unique_ptr<Tovi3HidWatcher>& watcher);

// The library's crypto start-up (OpenSSL's ciphers and digests).
void Tovi3CryptoStartup();
// Fills the buffer from the system's random source; non-zero on success.
int Tovi3GenRandom(uint8_t* buffer, uint8_t length);

}  // namespace corvan::token
