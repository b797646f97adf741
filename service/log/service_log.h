// The service's log files: GIPS_LOG0.txt for the engine and the control
// plane, GIPS_LOG<i+1>.txt for worker i, all in the log folder. Every line
// starts with a number that is unique across all files (one atomic counter),
// so the log merger can interleave the files in the order the lines were made.
//
// Line format: a text that begins with a line feed finishes the index's
// current line (the buffer is written with its line feed, then the next
// number and a blank); any other text is added to the current line. So the
// number of a line is written when the previous line of that file ends.
//
// Logging is off until the switch file GIPS_DoLoging.txt holds "YES" (any
// case) as its first word; the log thread reads it every 2 s, loads the
// filter (LogFilter.txt) when logging comes on and clears it when logging
// goes off. The folder is writable by the lock group, so every file in it is
// opened through platform/shared_folder_file.h: a log name that holds
// anything but our own regular file is replaced, a switch or filter that is
// not a regular file is not read; each case gives one line to the note sink
// (by default the service's standard error). A file grown beyond
// 30 MiB starts again empty (the numbering goes on). On a full file system
// a line is written whole or not at all; once writing works again the file
// says how many lines were lost.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "service/log/log_filter.h"

namespace corvan::service {

class ServiceLog {
public:
    static constexpr int kSlots = 34;          // index 0 engine, 1..33 workers
    static constexpr size_t kLineSize = 1000;  // per index, the terminating zero included
    static constexpr uint64_t kMaxFileSize = 31457280;
    static constexpr const char* kSwitchFile = "GIPS_DoLoging.txt";
    static constexpr const char* kFilterFile = "LogFilter.txt";
    static constexpr const char* kOverrunText = "\npreventing Buffer over run\n";

    explicit ServiceLog(std::filesystem::path dir);
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    // Creates the log folder when missing, and gives a folder of ours that
    // is there its group and mode: 3770 to the instance's lock group, so the
    // client (a member) may write the switch file, and the sticky bit keeps
    // members from removing or renaming the service's files.
    // The switch file is then made when missing (empty: logging off) and
    // given mode 0660 and the lock group when it has others (one made by
    // root's `tee`, or under a member's umask), so that every member can
    // switch the log; see prepareSwitchFile.
    static constexpr mode_t kFolderMode = 03770;
    static bool prepareDirectory(const std::filesystem::path& dir, std::string& error);

    // The switch file's part of prepareDirectory. Opened without following
    // a link or waiting on a FIFO; only a regular file with one link (no
    // hard link to a file elsewhere) is changed, through its descriptor.
    // What is not a regular file is left for the log thread to tell. The
    // line to log (empty when there is nothing to say): what was mended, or
    // why it could not be.
    static constexpr mode_t kSwitchFileMode = 0660;
    static std::string prepareSwitchFile(const std::filesystem::path& dir, std::optional<gid_t> gid);

    // GipsLog: adds a text to the index's current line (nothing while off).
    void write(int index, std::string_view text);
    // Formatted engine line: only while logging is on and the engine-event
    // flag is set.
    void engine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Formatted worker line: only while logging is on and the worker's packet
    // flag is set.
    void packet(int worker, const char* format, ...) __attribute__((format(printf, 3, 4)));

    bool on() const { return on_.load(std::memory_order_acquire); }
    bool engineEvents() const { return engineEvents_.load(std::memory_order_relaxed); }
    bool engineLogOn() const { return on() && engineEvents(); }
    // Worker w's packet flag, set per packet by the dispatch from the filter.
    void setPacketFlag(int worker, bool v);
    bool packetFlag(int worker) const;
    bool packetLogOn(int worker) const { return on() && packetFlag(worker); }
    // Texts without a leading line feed reach indexes 0..workers only.
    void setWorkerCount(int workers) { workers_.store(workers, std::memory_order_relaxed); }

    // The current filter snapshot and LogFilterMatch on it.
    std::shared_ptr<const LogFilter> filter() const;
    bool filterMatch(const FilterPacket& p) const { return filter()->match(p); }

    // One round of the log thread: read the switch file, load or clear the
    // filter, and when logging is off reset the numbering and close the files.
    void poll();
    // Removes the log files of an earlier run (GIPS_LOG.txt and GIPS_LOG0..32.txt).
    void removeOldLogs();
    // LogThread: removeOldLogs, then poll() every `period` until stopThread().
    void startThread(std::chrono::milliseconds period = std::chrono::milliseconds(2000));
    // Ends the log thread and writes every unfinished line to its file.
    void stopThread();
    void flushPending();

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path fileOf(int index) const;

    // Where the lines about unfit entries in the log folder go; set before
    // the log is used from several threads.
    using NoteSink = std::function<void(const std::string&)>;
    void setNoteSink(NoteSink sink) { noteSink_ = std::move(sink); }

private:
    struct Slot {
        std::mutex mutex;
        int fd = -1;
        std::string line;          // the open line's text
        std::string number;        // the open line's number and blank
        bool numberInFile = true;  // false when its write was lost
        uint64_t lost = 0;         // lines lost since the last write that succeeded
    };
    void vengine(int index, const char* format, va_list args);
    void writeLocked(Slot& s, int index, std::string_view text);
    void endLine(Slot& s, int index, std::string_view text, bool last);
    void closeLocked(Slot& s);
    std::string nextNumber();
    void note(const std::string& line) const;
    // The switch is read every round: the same unfit entry is told once.
    void noteOnce(std::string& last, const std::string& line);

    std::filesystem::path dir_;
    std::array<Slot, kSlots> slots_;
    std::atomic<bool> on_{false};
    std::atomic<bool> engineEvents_{true};
    std::atomic<uint64_t> lineNumber_{0};
    std::atomic<int> workers_{32};
    std::array<std::atomic<bool>, kSlots> packetFlags_{};
    mutable std::mutex filterMutex_;  // guards the pointer only, not the snapshot
    std::shared_ptr<const LogFilter> filter_;
    NoteSink noteSink_;
    std::string lastSwitchNote_;  // the log thread's own

    std::mutex threadMutex_;
    std::condition_variable threadCv_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvan::service
