#include "client/core/log/ser_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace corvan::client::log {

namespace {

// The process logger: its sink and the one lock around every record.
std::mutex g_lock;
std::unique_ptr<LogImpl> g_sink;
std::atomic<bool> g_echo{true};

void writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string twoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

int openLogFile(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

std::string categoryName(std::uint16_t mask) {
    static constexpr struct {
        std::uint16_t bit;
        const char* name;
    } kOrder[] = {
        {kModul, "MODUL"}, {kConfg, "CONFG"}, {kCrypt, "CRYPT"}, {kAuthn, "AUTHN"}, {kDebug, "DEBUG"},
        {kError, "ERROR"}, {kDbase, "DBASE"}, {kSockt, "SOCKT"}, {kKealv, "KEALV"}, {kPolic, "POLIC"},
        {kState, "STATE"}, {kThrds, "THRDS"}, {kWarng, "WARNG"}, {kInfor, "INFOR"},
    };
    for (const auto& c : kOrder)
        if (mask & c.bit) return c.name;
    return std::to_string(mask);
}

LogTime systemLogTime() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&t, &local);
    return LogTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     static_cast<std::int64_t>(t)};
}

LogImplSrv::LogImplSrv(LogClock clock) : clock_(std::move(clock)), startTime_(clock_().epochSeconds) {}

LogImplSrv::~LogImplSrv() {
    close();
}

void LogImplSrv::configure(const LoggerConfig& config) {
    mask_ = config.mask;
    project_ = config.project;
    version_ = config.version;
    folder_ = config.folder;
    extension_ = config.extension;
    maxSize_ = config.maxSize;
}

void LogImplSrv::open(const std::string& name) {
    const std::string path = folder_ + name + extension_;
    close();
    int fd = -1;
    if (path.size() <= kMaxPath) fd = openLogFile(path);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd >= 0 && st.st_size > static_cast<off_t>(maxSize_)) {
        // Move the full log aside. rename replaces an older "_Old" file in
        // one step; when it fails the log stays where it is and is appended to.
        const std::string old = folder_ + name + "_Old" + extension_;
        if (old.size() <= kMaxPath && ::rename(path.c_str(), old.c_str()) == 0) {
            ::close(fd);
            fd = openLogFile(path);
        }
    }
    {
        std::lock_guard lock(g_lock);
        fd_ = fd >= 0 ? fd : kStdout;
        path_ = fd >= 0 ? path : std::string();
    }
    if (fd >= 0) {
        writeHeader(path);
    } else {
        std::fputs("Cannot create log file.", stdout);
        std::fflush(stdout);
    }
}

void LogImplSrv::close() {
    std::lock_guard lock(g_lock);
    if (fd_ != kStdout) ::close(fd_);
    fd_ = kStdout;
}

void LogImplSrv::emit(const std::string& text) {
    writeAll(fd_, text);
}

std::string LogImplSrv::executionTime() const {
    const std::int64_t elapsed = now().epochSeconds - startTime_;
    return "Execution time: " + std::to_string(elapsed / 60) + " minutes " + std::to_string(elapsed % 60) +
           " seconds";
}

void LogImplSrv::writeHeader(const std::string& path) {
    const LogTime t = now();
    const std::string time = twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
    const std::string date = twoDigits(t.month) + "/" + twoDigits(t.day) + "/" + twoDigits(t.year);
    const std::string stars(55, '*');
    const std::string lines[] = {
        stars,
        stars,
        "Project: " + project_ + "   Version: " + version_,
        "Date: " + date + " - " + time + " on [" + path + "]",
        executionTime(),
        stars,
        stars,
    };
    std::lock_guard lock(g_lock);
    for (const auto& line : lines) logRecordUnlocked(LogRecord{"Server", line, kInfor, true});
}

void LogImplText::write(const LogRecord& record) {
    if ((record.mask & mask()) == 0) return;
    if (!record.withHeader) {
        emit(rawNewline() ? record.message + "\n" : record.message);
        return;
    }
    const LogTime t = now();
    std::string line;
    line.reserve(40 + record.module.size() + record.message.size());
    line += "[" + twoDigits(t.year) + "-" + twoDigits(t.month) + "-" + twoDigits(t.day) + "  " +
            twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second) + "] [" +
            categoryName(record.mask) + "] ";
    line += record.module;
    line += ": ";
    line += record.message;
    line += "\n";
    emit(line);
}

void installLogger(std::unique_ptr<LogImpl> sink) {
    std::unique_ptr<LogImpl> previous;
    {
        std::lock_guard lock(g_lock);
        previous = std::move(g_sink);
        g_sink = std::move(sink);
    }
    // Destroyed outside the lock: a sink's close takes it.
}

LogImpl* installedLogger() {
    std::lock_guard lock(g_lock);
    return g_sink.get();
}

void createLogger(const std::string& /*name*/, const std::string& version, int maxSize,
                  const std::string& folder, const std::string& baseName, const std::string& extension,
                  LogClock clock) {
    auto sink = std::make_unique<LogImplText>(std::move(clock));
    LogImplText* text = sink.get();
    installLogger(std::move(sink));
    text->configure(LoggerConfig{0xFFFF, baseName, version, maxSize, folder, extension});
    text->open(baseName);
}

void writeLog(const std::string& module, const std::string& message, unsigned category) {
    logRecord(LogRecord{module, message, static_cast<std::uint16_t>(category & 0xFFFF), true});
}

void logRecord(const LogRecord& record) {
    std::lock_guard lock(g_lock);
    logRecordUnlocked(record);
}

void logRecordUnlocked(const LogRecord& record) {
    if (g_echo.load(std::memory_order_relaxed)) writeAll(1, record.message + " \n");
    if (g_sink) g_sink->write(record);
}

void setConsoleEcho(bool on) {
    g_echo.store(on, std::memory_order_relaxed);
}

}  // namespace corvan::client::log
