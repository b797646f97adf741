// The client's process log. One sink is installed for the whole process;
// every record goes through logRecord, which under one lock echoes the
// message on standard output and hands the record to the sink, so the lines
// of two threads never mix.
//
// The text sink writes
//   [2026-12-13  20:05:01] [INFOR] GClient: System is ready.
// for records with a header and the bare message otherwise. Opening a log
// that already exceeds its maximum size first moves it to its "_Old" name
// (a log that grows past the limit while the program runs keeps growing
// until the next start). A log that cannot be opened leaves the sink on
// standard output.
//
// The log is opened without following a symbolic link and created with
// mode 0600. Rotation renames the log onto its "_Old" name, which replaces
// an older "_Old" file in one step; when the rename fails the log is kept
// and appended to, so nothing is deleted.
//
// Callers never hand a PIN, key or pass phrase to the logger.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

namespace corvan::client::log {

// Category bits of a record's mask.
enum Category : std::uint16_t {
    kInfor = 0x1,
    kAuthn = 0x2,
    kState = 0x4,
    kCrypt = 0x8,
    kThrds = 0x10,
    kError = 0x20,
    kModul = 0x40,
    kDbase = 0x80,
    kSockt = 0x100,
    kKealv = 0x200,
    kPolic = 0x400,
    kConfg = 0x800,
    kWarng = 0x2000,
    kDebug = 0x4000,
};

// The name of a mask: the first category of the fixed precedence (MODUL,
// CONFG, CRYPT, AUTHN, DEBUG, ERROR, DBASE, SOCKT, KEALV, POLIC, STATE,
// THRDS, WARNG, INFOR) whose bit is set; else the mask in decimal.
std::string categoryName(std::uint16_t mask);

struct LogRecord {
    std::string module;
    std::string message;
    std::uint16_t mask = kInfor;
    bool withHeader = true;
};

struct LoggerConfig {
    std::uint16_t mask = 0xFFFF;
    std::string project;
    std::string version;
    int maxSize = 31457280;
    std::string folder;  // joined to the name as text: give it a trailing "/"
    std::string extension;
};

// Local wall-clock time as the lines show it, and the seconds since the
// epoch for the execution time of the header.
struct LogTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::int64_t epochSeconds = 0;
};
using LogClock = std::function<LogTime()>;
LogTime systemLogTime();

class LogImpl {
public:
    virtual void write(const LogRecord& record) = 0;
    virtual ~LogImpl() = default;
    virtual void configure(const LoggerConfig& config) = 0;
    virtual void setRawNewline(bool raw) = 0;
    virtual void open(const std::string& name) = 0;
    virtual void close() = 0;
};

// File handling, size limit, rotation and the header block.
class LogImplSrv : public LogImpl {
public:
    static constexpr int kDefaultMaxSize = 31457280;  // 30 MiB
    static constexpr std::size_t kMaxPath = 1023;

    explicit LogImplSrv(LogClock clock = systemLogTime);
    ~LogImplSrv() override;
    LogImplSrv(const LogImplSrv&) = delete;
    LogImplSrv& operator=(const LogImplSrv&) = delete;

    void configure(const LoggerConfig& config) override;
    void setRawNewline(bool raw) override { rawNewline_ = raw; }
    void open(const std::string& name) override;
    void close() override;

    // The seven header records, under the logger's lock.
    void writeHeader(const std::string& path);
    std::string executionTime() const;

    std::uint16_t mask() const { return mask_; }
    bool onStandardOutput() const { return fd_ == kStdout; }
    const std::string& path() const { return path_; }

protected:
    // One write of the whole text; the file is unbuffered.
    void emit(const std::string& text);
    LogTime now() const { return clock_(); }
    bool rawNewline() const { return rawNewline_; }

private:
    static constexpr int kStdout = 1;

    LogClock clock_;
    std::uint16_t mask_ = 0x21;
    bool rawNewline_ = true;
    int fd_ = kStdout;
    int maxSize_ = kDefaultMaxSize;
    std::int64_t startTime_;
    std::string project_ = "Server";
    std::string version_ = "1.0.0.1";
    std::string folder_;
    std::string extension_;
    std::string path_;
};

class LogImplText : public LogImplSrv {
public:
    using LogImplSrv::LogImplSrv;
    void write(const LogRecord& record) override;
};

// Makes the sink the process's logger (replacing and deleting any other).
void installLogger(std::unique_ptr<LogImpl> sink);
// The installed sink, or null; for set-up code and tests.
LogImpl* installedLogger();

// Builds, configures (every category) and opens the process's text logger;
// the name argument is not used.
void createLogger(const std::string& name, const std::string& version, int maxSize, const std::string& folder,
                  const std::string& baseName, const std::string& extension, LogClock clock = systemLogTime);

// One formatted line (the category's low 16 bits as the mask).
void writeLog(const std::string& module, const std::string& message, unsigned category);

// Under the lock: the message and " \n" on standard output, then the sink.
void logRecord(const LogRecord& record);
// The same without the lock, for a writer that holds it (logLock()).
void logRecordUnlocked(const LogRecord& record);

// Whether logRecord echoes messages on standard output (on by default; a
// sink that writes to standard output itself makes the echo a duplicate).
void setConsoleEcho(bool on);

}  // namespace corvan::client::log
