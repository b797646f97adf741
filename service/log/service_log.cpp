#include "service/log/service_log.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/instance.h"
#include "platform/shared_folder_file.h"

namespace corvan::service {

namespace {

bool writeAll(int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

}  // namespace

ServiceLog::ServiceLog(std::filesystem::path dir)
    : dir_(std::move(dir)), filter_(std::make_shared<const LogFilter>()) {}

ServiceLog::~ServiceLog() {
    stopThread();  // writes the pending lines
    for (auto& s : slots_) {
        std::lock_guard g(s.mutex);
        closeLocked(s);
    }
}

bool ServiceLog::prepareDirectory(const std::filesystem::path& dir, std::string& error) {
    std::error_code ec;
    auto gid = platform::lockGroup(ec);
    if (ec) {
        error = "the lock group does not exist";
        return false;
    }
    if (!platform::ensurePrivateDir(dir, kFolderMode, gid, ec)) {
        error = "cannot use the log folder " + dir.string() + ": " + ec.message();
        return false;
    }
    // A folder of our own made by an earlier release (2770, without the
    // sticky bit, or another group) is mended at every start.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        error = "cannot use the log folder " + dir.string() + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool mended = true;
    if (st.st_uid == ::geteuid()) {
        if (gid && st.st_gid != *gid && ::fchown(fd, static_cast<uid_t>(-1), *gid) != 0) mended = false;
        // chown may clear the setgid bit: the mode is set after it.
        if (mended && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kFolderMode &&
            ::fchmod(fd, kFolderMode) != 0)
            mended = false;
    }
    const int saved = errno;
    ::close(fd);
    if (!mended) {
        error = "cannot give the log folder " + dir.string() + " its group and mode: " + std::strerror(saved);
        return false;
    }
    if (const std::string line = prepareSwitchFile(dir, gid); !line.empty())
        std::fprintf(stderr, "corvan-service: log folder: %s\n", line.c_str());
    return true;
}

std::string ServiceLog::prepareSwitchFile(const std::filesystem::path& dir, std::optional<gid_t> gid) {
    const std::filesystem::path file = dir / kSwitchFile;
    constexpr int kLook = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(file.c_str(), kLook);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    kSwitchFileMode);
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST) fd = ::open(file.c_str(), kLook);  // made meanwhile by someone else
    }
    if (fd < 0) {
        // A link: the log thread says what it is and does not read it.
        if (errno == ELOOP) return {};
        return std::string("cannot open ") + kSwitchFile + ": " + std::strerror(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};  // the log thread says what it is
    }
    auto groupOf = [](gid_t g) {
        const group* found = ::getgrgid(g);
        return found ? std::string(found->gr_name) : std::to_string(g);
    };
    char before[128];
    std::snprintf(before, sizeof before, "mode %04o, group %s", static_cast<unsigned>(st.st_mode & 07777),
                  groupOf(st.st_gid).c_str());
    if (st.st_nlink != 1) {
        ::close(fd);
        return std::string(kSwitchFile) + " has " + std::to_string(st.st_nlink) +
               " links: its mode and group stay as they are (" + before + ")";
    }
    bool ok = true;
    bool changed = false;
    if (gid && st.st_gid != *gid) {
        ok = ::fchown(fd, static_cast<uid_t>(-1), *gid) == 0;
        changed = true;
    }
    // A change of group may clear mode bits: the mode goes after it.
    if (ok && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != kSwitchFileMode) {
        ok = ::fchmod(fd, kSwitchFileMode) == 0;
        changed = true;
    }
    const int saved = errno;
    ::close(fd);
    const std::string wanted = "mode 0660 and " + (gid ? "group " + groupOf(*gid) : std::string("its group"));
    if (!ok) return std::string("cannot give ") + kSwitchFile + " (" + before + ") " + wanted + ": " + std::strerror(saved);
    if (!changed || made) return {};
    return std::string(kSwitchFile) + " had " + before + ": given " + wanted + ", so that every member can write it";
}

std::filesystem::path ServiceLog::fileOf(int index) const {
    return dir_ / ("GIPS_LOG" + std::to_string(index) + ".txt");
}

std::string ServiceLog::nextNumber() {
    return std::to_string(lineNumber_.fetch_add(1, std::memory_order_relaxed)) + " ";
}

void ServiceLog::note(const std::string& line) const {
    if (noteSink_) {
        noteSink_(line);
        return;
    }
    std::fprintf(stderr, "corvan-service: log folder: %s\n", line.c_str());
}

void ServiceLog::noteOnce(std::string& last, const std::string& line) {
    if (line == last) return;
    last = line;
    if (!line.empty()) note(line);
}

void ServiceLog::closeLocked(Slot& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

// Ends the index's open line: its text and a line feed, then the number of
// the next line (none when `last`). The bytes reach the file whole or not at
// all: a write the file system cuts short (a full disk) is taken back to
// the end of the last whole line, the open line's number included, and
// counted; the next write that succeeds first says how many lines were lost.
// A file beyond the size limit is reopened empty.
void ServiceLog::endLine(Slot& s, int index, std::string_view text, bool last) {
    if (s.fd < 0) return;
    std::string bytes;
    if (!s.numberInFile) bytes += s.number;
    bytes += text;
    bytes += '\n';
    if (s.lost > 0) {
        bytes += nextNumber();
        bytes += std::to_string(s.lost) + (s.lost == 1 ? " log line was" : " log lines were") +
                 " lost: the file system was full\n";
    }
    const std::string next = last ? std::string() : nextNumber();
    bytes += next;
    struct stat st {};
    const off_t before = fstat(s.fd, &st) == 0 ? st.st_size : -1;
    if (!writeAll(s.fd, bytes)) {
        // Back to the end of the last whole line; the open line's number, if
        // it reached the file, goes with it.
        const off_t numberBytes = s.numberInFile ? static_cast<off_t>(s.number.size()) : 0;
        if (before >= 0 && ::ftruncate(s.fd, before >= numberBytes ? before - numberBytes : 0) != 0) {
            // Nothing more can be done about a file that cannot be cut.
        }
        ++s.lost;
        s.number = next;
        s.numberInFile = false;
        return;
    }
    s.lost = 0;
    s.number = next;
    s.numberInFile = true;
    if (fstat(s.fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        closeLocked(s);
        std::string unfit;
        s.fd = platform::openSharedFileToAppend(fileOf(index), 0640, true, &unfit);
        if (!unfit.empty()) note(unfit);
        // The open line's number stayed in the old file.
        s.number.clear();
    }
}

void ServiceLog::writeLocked(Slot& s, int index, std::string_view text) {
    if (s.fd < 0) {
        std::string unfit;
        s.fd = platform::openSharedFileToAppend(fileOf(index), 0640, false, &unfit);
        if (!unfit.empty()) note(unfit);
    }
    if (!text.empty() && text.front() == '\n') {
        endLine(s, index, s.line, false);
        s.line.assign(text.substr(1));
        // A single text longer than a line is cut to what a line holds.
        if (s.line.size() > kLineSize - 1) s.line.resize(kLineSize - 1);
        return;
    }
    if (index > workers_.load(std::memory_order_relaxed)) return;
    if (s.line.size() + text.size() < kLineSize) {
        s.line.append(text);
        return;
    }
    // The overrun text is a line of its own, without a number.
    std::string_view overrun(kOverrunText);
    overrun.remove_suffix(1);
    endLine(s, index, s.line + std::string(overrun), false);
    s.line.clear();
}

void ServiceLog::write(int index, std::string_view text) {
    if (!on() || index < 0 || index >= kSlots) return;
    Slot& s = slots_[static_cast<size_t>(index)];
    std::lock_guard g(s.mutex);
    writeLocked(s, index, text);
}

void ServiceLog::vengine(int index, const char* format, va_list args) { write(index, vformat(format, args)); }

void ServiceLog::engine(const char* format, ...) {
    if (!engineLogOn()) return;
    va_list args;
    va_start(args, format);
    vengine(0, format, args);
    va_end(args);
}

void ServiceLog::packet(int worker, const char* format, ...) {
    if (!packetLogOn(worker)) return;
    va_list args;
    va_start(args, format);
    vengine(worker + 1, format, args);
    va_end(args);
}

void ServiceLog::setPacketFlag(int worker, bool v) {
    if (worker >= 0 && worker + 1 < kSlots) packetFlags_[static_cast<size_t>(worker + 1)].store(v, std::memory_order_relaxed);
}

bool ServiceLog::packetFlag(int worker) const {
    return worker >= 0 && worker + 1 < kSlots && packetFlags_[static_cast<size_t>(worker + 1)].load(std::memory_order_relaxed);
}

std::shared_ptr<const LogFilter> ServiceLog::filter() const {
    std::lock_guard g(filterMutex_);
    return filter_;
}

void ServiceLog::poll() {
    // Files are written unbuffered; there is nothing to flush.
    std::string unfit;
    int fd = platform::openSharedFileToRead(dir_ / kSwitchFile, &unfit);
    noteOnce(lastSwitchNote_, unfit);
    if (fd < 0) {
        on_.store(false, std::memory_order_release);
        return;
    }
    char buf[1100];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    std::string word;
    for (ssize_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(buf[i]);
        if (std::isspace(c)) {
            if (!word.empty()) break;
            continue;
        }
        word.push_back(static_cast<char>(std::toupper(c)));
    }
    bool yes = word == "YES";
    if (yes) {
        if (!on()) {
            std::string filterUnfit;
            LogFilter f = LogFilter::load(dir_ / kFilterFile, &filterUnfit);
            if (!filterUnfit.empty()) note(filterUnfit);
            engineEvents_.store(f.engineEvents, std::memory_order_relaxed);
            auto snapshot = std::make_shared<const LogFilter>(std::move(f));
            std::lock_guard g(filterMutex_);
            filter_ = std::move(snapshot);
        }
        on_.store(true, std::memory_order_release);
        return;
    }
    if (on()) {
        on_.store(false, std::memory_order_release);
        // ClearLogFilter: an empty filter that is loaded.
        auto empty = std::make_shared<LogFilter>();
        empty->loaded = true;
        std::lock_guard g(filterMutex_);
        filter_ = std::move(empty);
    }
    lineNumber_.store(0, std::memory_order_relaxed);
    for (auto& s : slots_) {
        std::lock_guard g(s.mutex);
        closeLocked(s);
    }
}

void ServiceLog::removeOldLogs() {
    std::error_code ec;
    std::filesystem::remove(dir_ / "GIPS_LOG.txt", ec);
    for (int i = 0; i <= 32; ++i) {
        Slot& s = slots_[static_cast<size_t>(i)];
        std::lock_guard g(s.mutex);
        closeLocked(s);
        std::filesystem::remove(fileOf(i), ec);
    }
}

void ServiceLog::startThread(std::chrono::milliseconds period) {
    std::lock_guard g(threadMutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    removeOldLogs();
    thread_ = std::thread([this, period] {
        std::unique_lock lock(threadMutex_);
        while (!stopping_) {
            lock.unlock();
            poll();
            lock.lock();
            threadCv_.wait_for(lock, period, [this] { return stopping_; });
        }
    });
}

void ServiceLog::stopThread() {
    std::thread t;
    {
        std::lock_guard g(threadMutex_);
        stopping_ = true;
        t = std::move(thread_);
    }
    threadCv_.notify_all();
    if (t.joinable()) t.join();
    flushPending();
}

void ServiceLog::flushPending() {
    // A line is written when the next one starts; the last line of a run
    // would otherwise never reach its file.
    for (auto& s : slots_) {
        std::lock_guard g(s.mutex);
        if (s.fd >= 0 && (!s.line.empty() || s.lost > 0)) endLine(s, static_cast<int>(&s - slots_.data()), s.line, true);
        s.line.clear();
    }
}

}  // namespace corvan::service
