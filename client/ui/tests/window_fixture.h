// A main window on a scripted session core, for the window's tests: a fresh
// in-memory registry, the logger's records kept, message boxes answered by a
// ScriptedNotifier.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "client/core/log/ser_logger.h"
#include "client/ui/testbench/testbench.h"
#include "client/ui/window/gclient_base.h"
#include "client/ui/window/scripted_core.h"
#include "platform/registry.h"

namespace corvan::ui::testing {

// Keeps the records the logger gets.
class CaptureSink final : public client::log::LogImpl {
public:
    void write(const client::log::LogRecord& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    void configure(const client::log::LoggerConfig&) override {}
    void setRawNewline(bool) override {}
    void open(const std::string&) override {}
    void close() override {}
    std::vector<client::log::LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool logged(const std::string& fragment, std::uint16_t mask) {
        for (const auto& r : records())
            if (r.message.find(fragment) != std::string::npos && r.mask == mask) return true;
        return false;
    }

private:
    std::mutex mutex_;
    std::vector<client::log::LogRecord> records_;
};

class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
        auto sink = std::make_unique<CaptureSink>();
        sink_ = sink.get();
        client::log::installLogger(std::move(sink));
        client::log::setConsoleEcho(false);
    }
    void TearDown() override {
        window_.reset();
        client::log::installLogger(nullptr);
        client::log::setConsoleEcho(true);
        platform::installProcessRegistry(std::make_shared<platform::MemoryRegistry>());
    }

    GClientBase& window() {
        if (!window_) window_ = std::make_unique<GClientBase>(ScriptedCore::factory());
        return *window_;
    }
    ScriptedCore& core() { return scriptedCore(window().sessionCore()); }

    testbench::ScriptedNotifier notifier_;
    CaptureSink* sink_ = nullptr;
    std::unique_ptr<GClientBase> window_;
};

}  // namespace corvan::ui::testing
