// Fakes for the session core's tests: a front end that records log lines,
// clocks that record or gate sleeps, and a token with zone and server tables.
#pragma once

#include <QCoreApplication>

#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/session/gclient_core.h"
#include "client/core/tests/auth_proc_fakes.h"
#include "client/core/tests/zone_test_support.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"
#include "token/tests/usf_test_support.h"

namespace corvan::client::testing {

// Log lines and sleeps in the order they happened.
class EventLog {
public:
    void add(std::string e) {
        std::lock_guard g(lock_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> events() const {
        std::lock_guard g(lock_);
        return events_;
    }
    bool contains(const std::string& e) const {
        std::lock_guard g(lock_);
        for (const auto& x : events_)
            if (x == e) return true;
        return false;
    }
    int count(const std::string& e) const {
        std::lock_guard g(lock_);
        int n = 0;
        for (const auto& x : events_) n += x == e;
        return n;
    }
    std::string dump() const {
        std::string out;
        for (const auto& e : events()) out += "  " + e + "\n";
        return out;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
};

class RecordingFrontEnd : public GClientInterface {
public:
    explicit RecordingFrontEnd(EventLog& log, int gui = 1) : log_(log) { guiFlag = gui; }
    void printLog(const QString& text, const QColor&, bool) override { log_.add(text.toStdString()); }
    void showMessageLog(const QString& text, const QColor&) override { log_.add("box: " + text.toStdString()); }
    void slotLogOut() override {}

private:
    EventLog& log_;
};

// Records each sleep as "sleep N" and returns at once.
class RecordingClock : public LoginClock {
public:
    explicit RecordingClock(EventLog& log) : log_(log) {}
    void sleep(std::chrono::milliseconds ms) override {
        if (ms.count() > 1) log_.add("sleep " + std::to_string(ms.count()));
    }

private:
    EventLog& log_;
};

// Each sleep waits until the test lets one beat pass (or the clock is opened).
class GatedClock : public LoginClock {
public:
    void sleep(std::chrono::milliseconds) override {
        std::unique_lock l(lock_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(l, [&] { return open_ || beats_ > 0; });
        if (!open_) --beats_;
        --waiting_;
        ++slept_;
        cv_.notify_all();
    }
    // Lets one sleep return and waits until it has.
    bool beat(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock l(lock_);
        if (!cv_.wait_for(l, limit, [&] { return waiting_ > 0; })) return false;
        const int before = slept_;
        ++beats_;
        cv_.notify_all();
        return cv_.wait_for(l, limit, [&] { return slept_ > before; });
    }
    // True while a sleep waits for its beat.
    bool sleeping() {
        std::lock_guard g(lock_);
        return waiting_ > 0;
    }
    void open() {
        std::lock_guard g(lock_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    int waiting_ = 0;
    int beats_ = 0;
    int slept_ = 0;
    bool open_ = false;
};

// A Tovi2 token with one zone (number 1, user ID 4242) and the given servers.
inline token::testing::FakeToken tokenWithServers(const std::vector<std::string>& addresses, std::uint8_t flags = 0x01) {
    using namespace settings::testing_support;
    token::testing::FakeToken t;
    t.put(token::kTovi2FreeSpace, token::kMemZoneTable, zoneTable({zone(1, "Office", 4242, flags)}));
    std::vector<Bytes> records;
    for (const auto& a : addresses) records.push_back(server('1', a));
    t.put(token::kTovi2ProtectedSpace, token::kMemServerTable, serverTable(records));
    return t;
}

// Waits until `done` holds, running queued signals meanwhile (the core's
// signals reach the test's thread that way); false after `limit`.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for the core's thread, running queued signals meanwhile.
inline bool waitForCore(GClientCore& core, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!core.sessionEnded() && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        core.wait(5);
    }
    QCoreApplication::processEvents();
    return core.sessionEnded() && core.wait(10000);
}

// Waits until the thread `tid` of this process sits in a socket receive
// (the kernel's record of its current system call), so that what the test
// does next meets a blocked receive and not the loop around it.
inline bool waitBlockedInReceive(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        long number = -1;
        if (in >> number && number == SYS_recvfrom) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace corvan::client::testing
