// The crash handler in child processes: a crash leaves one dated report and
// still ends the child by its signal; a normal exit leaves none.
#include "platform/crash_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/instance.h"
#include "platform/section_fault.h"

namespace corvan::platform {
namespace {

namespace fs = std::filesystem;

TEST(CrashReportPath, NameOfADumpOnAGivenDate) {
    EXPECT_EQ(crashReportPath("/var/log/corvan/Exceptions/", "Client", 2027, 1, 5, 8, 4, 3),
              "/var/log/corvan/Exceptions/Client__2027-01-05__08-04-03-ver4.7.2.3473.dmp");
    EXPECT_EQ(crashReportPath("", "Service", 2026, 12, 13, 20, 5, 1),
              "Service__2026-12-13__20-05-01-ver4.7.2.3473.dmp");
    // 259 characters at most.
    const std::string tail = "__2026-12-13__20-05-01-ver4.7.2.3473.dmp";
    EXPECT_EQ(crashReportPath(std::string(259 - tail.size() - 1, 'f'), "A", 2026, 12, 13, 20, 5, 1).size(),
              259u);
    EXPECT_EQ(crashReportPath(std::string(259 - tail.size(), 'f'), "A", 2026, 12, 13, 20, 5, 1), "");
}

class CrashHandler : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The death-test child runs this again in a new process: it keeps the
        // folder its parent made.
        const char* inherited = std::getenv("CORVAN_LOG_DIR");
        if (inherited != nullptr && std::string(inherited).rfind(kPrefix, 0) == 0) {
            dir_ = inherited;
            child_ = true;
            return;
        }
        char tmpl[] = "/tmp/corvan-crash-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "Exceptions");
        setenv("CORVAN_LOG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (child_) return;
        unsetenv("CORVAN_LOG_DIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<fs::path> reports() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ / "Exceptions", ec)) out.push_back(e.path());
        return out;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The one report, named for a local time between `before` and now.
    std::string expectOneReport(const std::string& app, std::time_t before) {
        const auto found = reports();
        EXPECT_EQ(found.size(), 1u);
        if (found.size() != 1) return {};
        const std::string name = found[0].filename().string();
        bool dated = false;
        for (std::time_t t = before; t <= std::time(nullptr); ++t) {
            std::tm l{};
            localtime_r(&t, &l);
            const auto expect = crashReportPath("", app, l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour,
                                                l.tm_min, l.tm_sec);
            dated = dated || name == expect;
        }
        EXPECT_TRUE(dated) << name;
        struct stat st {};
        EXPECT_EQ(::stat(found[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        return read(found[0]);
    }

    static constexpr const char* kPrefix = "/tmp/corvan-crash-test-";
    fs::path dir_;
    bool child_ = false;
};

TEST_F(CrashHandler, SegmentationFaultLeavesOneDatedReport) {
    const std::time_t before = std::time(nullptr);
    EXPECT_EXIT(
        {
            installCrashHandler("Client");
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "Saved dump file to '.*/Exceptions/Client__.*\\.dmp'");
    const std::string report = expectOneReport("Client", before);
    EXPECT_NE(report.find("Client crashed\nSignal: 11 (SIGSEGV)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Version: 4.7.2.3473\nBacktrace:\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Sent by process: "), std::string::npos) << report;  // raise() sends it
    // Frames follow the heading.
    EXPECT_GT(report.size(), report.find("Backtrace:\n") + 20);
}

TEST_F(CrashHandler, AbortIsReportedAndStillAborts) {
    const std::time_t before = std::time(nullptr);
    EXPECT_EXIT(
        {
            installCrashHandler(nullptr);
            std::abort();
        },
        ::testing::KilledBySignal(SIGABRT), "Saved dump file");
    EXPECT_NE(expectOneReport("Application", before).find("Signal: 6 (SIGABRT)"), std::string::npos);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Runs out of stack: only the alternate stack lets the handler run.
volatile long g_depthLimit = 1L << 40;  // far beyond any stack

long recurse(long depth) {
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth >= g_depthLimit) return pad[0];
    return recurse(depth + 1) + pad[0];
}

TEST_F(CrashHandler, StackOverflowIsReportedFromTheAlternateStack) {
    const std::time_t before = std::time(nullptr);
    EXPECT_EXIT(
        {
            installCrashHandler("Service");
            recurse(0);
        },
        ::testing::KilledBySignal(SIGSEGV), "Saved dump file");
    const std::string report = expectOneReport("Service", before);
    EXPECT_NE(report.find("Signal: 11 (SIGSEGV)"), std::string::npos) << report;
    EXPECT_NE(report.find("Address: 0x"), std::string::npos) << report;  // a real fault
}
#endif

TEST_F(CrashHandler, NormalExitLeavesNoReport) {
    EXPECT_EXIT(
        {
            installCrashHandler("Client");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(reports().empty());
}

TEST_F(CrashHandler, MissingFolderIsReportedAndTheSignalStillEnds) {
    fs::remove(dir_ / "Exceptions");
    EXPECT_EXIT(
        {
            installCrashHandler("Client");
            raise(SIGBUS);
        },
        ::testing::KilledBySignal(SIGBUS), "Failed to create dump file '.*/Exceptions/Client__.*' \\(error 2\\)");
    EXPECT_FALSE(fs::exists(dir_ / "Exceptions"));  // not created by the handler
}

// The client's reports go to the user's own state folder, made (with the
// folders above it) private to the user.
TEST_F(CrashHandler, ClientReportsGoToTheUsersOwnFolder) {
    const fs::path state = dir_ / "state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const fs::path folder = userCrashFolder();
    EXPECT_EQ(folder, state / instanceName() / "Exceptions");
    EXPECT_EXIT(
        {
            std::string error;
            if (!installCrashHandlerInUserFolder("Client", error)) std::_Exit(3);
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "Saved dump file to '" + folder.string() + "/Client__.*\\.dmp'");
    unsetenv("XDG_STATE_HOME");
    for (const fs::path& made : {state / instanceName(), folder}) {
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(folder)) found.push_back(e.path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(read(found[0]).find("Client crashed\nSignal: 11 (SIGSEGV)\n"), std::string::npos);
    EXPECT_TRUE(reports().empty()) << "nothing in the log folder";
}

// An Exceptions name in the user's folder that is a link is refused, and no
// report is written through it.
TEST_F(CrashHandler, ClientRefusesALinkedFolder) {
    const fs::path state = dir_ / "state";
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    const fs::path folder = userCrashFolder();
    std::error_code ec;
    fs::create_directories(dir_ / "elsewhere", ec);
    fs::create_directories(folder.parent_path(), ec);
    fs::create_directory_symlink(dir_ / "elsewhere", folder, ec);
    EXPECT_EXIT(
        {
            std::string error;
            if (installCrashHandlerInUserFolder("Client", error)) std::_Exit(3);
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "Failed to create dump file '" + folder.string() + "/Client__");
    unsetenv("XDG_STATE_HOME");
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// A shared file mapping of one page whose file was then cut to nothing: its
// next touch faults with SIGBUS, as a section cut by a member does.
volatile std::uint32_t* cutMapping() {
    char name[] = "/tmp/corvan-cut-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return nullptr;
    ::unlink(name);
    void* view = MAP_FAILED;
    if (::ftruncate(fd, 4096) == 0) view = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const bool cut = ::ftruncate(fd, 0) == 0;
    ::close(fd);
    return view != MAP_FAILED && cut ? static_cast<volatile std::uint32_t*>(view) : nullptr;
}

// With the shared sections' guard in place, whichever was installed first, a
// cut section is lived through, and a SIGBUS anywhere else still reaches
// the crash handler: one report of the fault's address, and the process
// ends by the signal.
TEST_F(CrashHandler, TheSectionsGuardPassesOtherBusErrorsToTheReport) {
    for (const bool guardFirst : {false, true}) {
        SCOPED_TRACE(guardFirst ? "guard installed first" : "crash handler installed first");
        const std::time_t before = std::time(nullptr);
        EXPECT_EXIT(
            {
                volatile std::uint32_t* section = cutMapping();
                volatile std::uint32_t* other = cutMapping();
                if (section == nullptr || other == nullptr) std::_Exit(3);
                if (!guardFirst) installCrashHandler("Client");
                section_fault::Watch* watch = section_fault::watch(const_cast<std::uint32_t*>(section), 4096);
                if (guardFirst) installCrashHandler("Client");
                if (section[7] != 0 || !section_fault::damaged(watch)) std::_Exit(4);
                section[8] = 5;
                (void)other[0];
                std::_Exit(5);
            },
            ::testing::KilledBySignal(SIGBUS), "Saved dump file to '.*/Exceptions/Client__.*\\.dmp'");
        const std::string report = expectOneReport("Client", before);
        EXPECT_NE(report.find("Client crashed\nSignal: 7 (SIGBUS)\nCode: 2\nAddress: 0x"), std::string::npos)
            << report;
        for (const fs::path& p : reports()) fs::remove(p);
    }
}

// Without a crash handler a SIGBUS that is not a section's ends the process
// as before: by the signal (under a sanitizer, by the sanitizer's report),
// whether the kernel raised it or another process sent it.
TEST_F(CrashHandler, WithoutAHandlerOtherBusErrorsStillEndTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto ended = [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); };
#else
    const auto ended = ::testing::KilledBySignal(SIGBUS);
#endif
    const auto guarded = [] {
        static std::uint32_t spare[1024];
        section_fault::watch(spare, sizeof spare);
    };
    EXPECT_EXIT(
        {
            volatile std::uint32_t* other = cutMapping();
            if (other == nullptr) std::_Exit(3);
            guarded();
            (void)other[0];
            std::_Exit(0);
        },
        ended, "");
    EXPECT_EXIT(
        {
            guarded();
            kill(getpid(), SIGBUS);
            std::_Exit(0);
        },
        ended, "");
    EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace corvan::platform
