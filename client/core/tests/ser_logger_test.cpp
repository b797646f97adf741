// The process logger: category names, the line and header formats against a
// fixed clock, rotation at the size limit, and the standard-output fallback.
#include "client/core/log/ser_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvan::client::log {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// 13 December 2026, 20:05:01; the clock then advances by 125 seconds per
// reading, so the header's execution time is fixed too.
struct SteppingClock {
    std::int64_t readings = 0;
    LogTime operator()() {
        LogTime t{2026, 12, 13, 20, 5, 1, 1'797'192'301 + 125 * readings};
        ++readings;
        return t;
    }
};

LogClock fixedClock() {
    auto c = std::make_shared<SteppingClock>();
    return [c] { return (*c)(); };
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvan-log-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        folder_ = dir_.string() + "/";
    }
    void TearDown() override {
        installLogger(nullptr);
        setConsoleEcho(true);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void create(int maxSize = LogImplSrv::kDefaultMaxSize) {
        createLogger("unused", "4.7.2.3473", maxSize, folder_, "Client", ".log", fixedClock());
    }
    std::vector<std::string> lines(const fs::path& p) {
        std::vector<std::string> out;
        std::istringstream in(readText(p));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    fs::path dir_;
    std::string folder_;
};

TEST(LoggerCategories, NamesFollowThePrecedenceTable) {
    const struct {
        std::uint16_t mask;
        const char* name;
        const char* what;
    } cases[] = {
        {0x21, "ERROR", "0x20 comes before 0x1"},
        {0x1, "INFOR", "alone"},
        {0x2000, "WARNG", "alone"},
        {0x2001, "WARNG", "before INFOR"},
        {0x40 | 0x800, "MODUL", "first of the table"},
        {0x800 | 0x8, "CONFG", "second"},
        {0x8 | 0x2, "CRYPT", "third"},
        {0x2 | 0x4000, "AUTHN", "fourth"},
        {0x4000 | 0x20, "DEBUG", "before ERROR"},
        {0x80 | 0x100, "DBASE", ""},
        {0x100 | 0x200, "SOCKT", ""},
        {0x200 | 0x400, "KEALV", ""},
        {0x400 | 0x4, "POLIC", ""},
        {0x4 | 0x10, "STATE", ""},
        {0x10 | 0x2000, "THRDS", ""},
        {0xFFFF, "MODUL", "every bit"},
        {0x1000, "4096", "no named bit: decimal"},
        {0x8000, "32768", "no named bit: decimal"},
        {0, "0", "empty mask"},
    };
    for (const auto& c : cases) EXPECT_EQ(categoryName(c.mask), c.name) << std::hex << c.mask << " " << c.what;
}

TEST_F(Logger, HeaderBlockAndLineFormat) {
    create();
    writeLog("GClient", "System is ready.", kInfor);
    writeLog("GClient", "Connection failed.", kError | kInfor);
    writeLog("Core", "hidden", 0);          // no common bit with 0xFFFF
    writeLog("Core", "high bits", 0x10001);  // only the low 16 bits count
    const std::string path = folder_ + "Client.log";
    const std::string stars(55, '*');
    const std::vector<std::string> expected = {
        "[2026-12-13  20:05:01] [INFOR] Server: " + stars,
        "[2026-12-13  20:05:01] [INFOR] Server: " + stars,
        "[2026-12-13  20:05:01] [INFOR] Server: Project: Client   Version: 4.7.2.3473",
        "[2026-12-13  20:05:01] [INFOR] Server: Date: 12/13/2026 - 20:05:01 on [" + path + "]",
        "[2026-12-13  20:05:01] [INFOR] Server: Execution time: 4 minutes 10 seconds",
        "[2026-12-13  20:05:01] [INFOR] Server: " + stars,
        "[2026-12-13  20:05:01] [INFOR] Server: " + stars,
        "[2026-12-13  20:05:01] [INFOR] GClient: System is ready.",
        "[2026-12-13  20:05:01] [ERROR] GClient: Connection failed.",
        "[2026-12-13  20:05:01] [INFOR] Core: high bits",
    };
    EXPECT_EQ(lines(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Logger, SinkMaskAndRawRecords) {
    auto sink = std::make_unique<LogImplText>(fixedClock());
    LogImplText* text = sink.get();
    installLogger(std::move(sink));
    EXPECT_EQ(text->mask(), 0x21);  // a new sink: ERROR and INFOR
    LoggerConfig config;
    config.folder = folder_;
    config.extension = ".txt";
    config.mask = 0x21;
    text->configure(config);
    text->open("raw");
    const auto headerLines = lines(folder_ + "raw.txt").size();
    logRecord(LogRecord{"M", "dropped", kAuthn, true});
    logRecord(LogRecord{"M", "plain", kInfor, false});
    text->setRawNewline(false);
    logRecord(LogRecord{"M", "no-newline", kError, false});
    logRecord(LogRecord{"M", "-tail", kError, false});
    auto all = lines(folder_ + "raw.txt");
    ASSERT_EQ(all.size(), headerLines + 2);
    EXPECT_EQ(all[headerLines], "plain");
    EXPECT_EQ(all[headerLines + 1], "no-newline-tail");
}

// Sparse files of the limit and one byte more.
TEST_F(Logger, RotationOnlyWhenOverTheLimitAtOpen) {
    const struct {
        off_t size;
        bool rotated;
    } cases[] = {{31457280, false}, {31457281, true}};
    for (const auto& c : cases) {
        const fs::path log = dir_ / "Client.log", old = dir_ / "Client_Old.log";
        fs::remove(log);
        fs::remove(old);
        { std::ofstream(log) << "first line\n"; }
        ASSERT_EQ(::truncate(log.c_str(), c.size), 0);
        create();
        installLogger(nullptr);
        if (c.rotated) {
            ASSERT_TRUE(fs::exists(old)) << c.size;
            EXPECT_EQ(fs::file_size(old), static_cast<std::uintmax_t>(c.size));
            EXPECT_EQ(readText(old).substr(0, 11), "first line\n");
            EXPECT_EQ(lines(log).size(), 7u);  // a fresh header only
        } else {
            EXPECT_FALSE(fs::exists(old)) << c.size;
            // Appended to: the old bytes stay, the header follows them.
            const auto size = fs::file_size(log);
            EXPECT_GT(size, static_cast<std::uintmax_t>(c.size) + 7 * 39);
            EXPECT_LT(size, static_cast<std::uintmax_t>(c.size) + 1000);
            EXPECT_EQ(readText(log).substr(0, 11), "first line\n");
        }
    }
}

TEST_F(Logger, AnExistingOldFileIsReplaced) {
    const fs::path log = dir_ / "Client.log", old = dir_ / "Client_Old.log";
    { std::ofstream(old) << "older\n"; }
    { std::ofstream(log) << std::string(200, 'x') << "\n"; }
    create(100);
    writeLog("GClient", "after", kInfor);
    installLogger(nullptr);
    EXPECT_EQ(readText(old), std::string(200, 'x') + "\n");
    EXPECT_EQ(lines(log).size(), 8u);
    // A log that grows past the limit while the program runs is not moved.
    EXPECT_GT(fs::file_size(log), 100u);
    EXPECT_EQ(readText(old), std::string(200, 'x') + "\n");
}

TEST_F(Logger, UnopenableLogFallsBackToStandardOutput) {
    const struct {
        std::string folder;
        const char* what;
    } cases[] = {
        {folder_ + "missing/", "no such folder"},
        {folder_ + "plainfile/", "a file where the folder should be"},
        {std::string(1100, 'a') + "/", "path longer than 1,023 characters"},
    };
    { std::ofstream(dir_ / "plainfile") << "x"; }
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        createLogger("unused", "1", 1000, c.folder, "Client", ".log", fixedClock());
        writeLog("GClient", "to the console", kError);
        const std::string out = ::testing::internal::GetCapturedStdout();
        auto* sink = dynamic_cast<LogImplSrv*>(installedLogger());
        ASSERT_NE(sink, nullptr);
        EXPECT_TRUE(sink->onStandardOutput()) << c.what;
        EXPECT_NE(out.find("Cannot create log file."), std::string::npos) << c.what;
        EXPECT_NE(out.find("to the console \n"), std::string::npos) << c.what;  // the echo
        EXPECT_NE(out.find("] [ERROR] GClient: to the console\n"), std::string::npos) << c.what;  // the sink
        installLogger(nullptr);
    }
}

TEST_F(Logger, SymbolicLinkIsNotFollowed) {
    const fs::path target = dir_ / "elsewhere";
    { std::ofstream(target) << "keep\n"; }
    fs::create_symlink(target, dir_ / "Client.log");
    ::testing::internal::CaptureStdout();
    create();
    writeLog("GClient", "line", kInfor);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot create log file."), std::string::npos);
    EXPECT_EQ(readText(target), "keep\n");
}

TEST_F(Logger, NoFolderMeansTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    createLogger("unused", "1", 1000, "", "Relative", ".log", fixedClock());
    writeLog("GClient", "here", kInfor);
    installLogger(nullptr);
    fs::current_path(before);
    EXPECT_EQ(lines(dir_ / "Relative.log").back(), "[2026-12-13  20:05:01] [INFOR] GClient: here");
}

TEST(LoggerClock, SystemTimeIsLocalWallClock) {
    const LogTime t = systemLogTime();
    EXPECT_GE(t.year, 2024);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12);
    EXPECT_TRUE(t.day >= 1 && t.day <= 31);
    EXPECT_GT(t.epochSeconds, 1'700'000'000);
}

}  // namespace
}  // namespace corvan::client::log
