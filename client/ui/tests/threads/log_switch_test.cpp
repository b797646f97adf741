// Switching the service's logging on from the client: the service log
// folder made with the program folder's files when it is missing, the
// message when LogFilter.txt is not there, and a folder that exists left as
// it is, whatever another member of the lock group put into it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/core/entry/client_entry.h"
#include "client/core/log/ser_logger.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

namespace corvan::client::entry {
namespace {

class Lines final : public log::LogImpl {
public:
    explicit Lines(std::vector<log::LogRecord>* out) : out_(out) {}
    void write(const log::LogRecord& record) override { out_->push_back(record); }
    void configure(const log::LoggerConfig&) override {}
    void setRawNewline(bool) override {}
    void open(const std::string&) override {}
    void close() override {}

private:
    std::vector<log::LogRecord>* out_;
};

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(program_);
        log::installLogger(std::make_unique<Lines>(&lines_));
        log::setConsoleEcho(false);
    }
    void TearDown() override {
        log::installLogger(nullptr);
        log::setConsoleEcho(true);
    }
    void programFile(const std::string& name, const std::string& text) const {
        std::ofstream(program_ / name, std::ios::binary) << text;
    }
    bool logged(const std::string& text, std::uint16_t mask) const {
        for (const auto& l : lines_)
            if (l.module == "GClient" && l.message == text && l.mask == mask) return true;
        return false;
    }

    corvan::testing::TempFolder root_;
    std::filesystem::path program_ = root_ / "program";
    std::filesystem::path logs_ = root_ / "logs";
    corvan::testing::ScopedEnv programDir_{"CORVAN_PROGRAM_DIR", program_.c_str()};
    corvan::testing::ScopedEnv logDir_{"CORVAN_LOG_DIR", logs_.c_str()};
    corvan::testing::ScopedEnv group_{"CORVAN_LOCK_GROUP", nullptr};
    std::vector<log::LogRecord> lines_;
};

TEST_F(LogSwitchTest, MissingFolderIsMadeWithTheProgramFoldersFiles) {
    programFile(kServiceLogSwitchFile, "no");
    programFile(kLogFilterFile, "TCP 80\n");
    programFile(kLogMergerFile, "#!/bin/sh\n");
    setServiceLogSwitch();

    struct stat st{};
    ASSERT_EQ(::lstat(logs_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 03770u);
    // The copied switch said "no": it is then switched on.
    EXPECT_EQ(readAll(logs_ / kServiceLogSwitchFile), "yes");
    EXPECT_EQ(readAll(logs_ / kLogFilterFile), "TCP 80\n");
    EXPECT_EQ(readAll(logs_ / kLogMergerFile), "#!/bin/sh\n");
    ASSERT_EQ(::stat((logs_ / kLogMergerFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_FALSE(logged("LogFilter file does not exist.", log::kError));
}

// Every member switches the log: the file one made under a common umask
// stays writable for the group, whether copied in, created or rewritten.
TEST_F(LogSwitchTest, TheSwitchFileStaysWritableForTheGroup) {
    const mode_t saved = ::umask(022);
    for (bool fromProgramFolder : {true, false}) {
        std::filesystem::remove_all(logs_);
        std::filesystem::remove(program_ / kServiceLogSwitchFile);
        if (fromProgramFolder) programFile(kServiceLogSwitchFile, "no");
        setServiceLogSwitch();
        struct stat st{};
        ASSERT_EQ(::lstat((logs_ / kServiceLogSwitchFile).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u) << fromProgramFolder;
        ::fchmodat(AT_FDCWD, (logs_ / kServiceLogSwitchFile).c_str(), 0640, 0);
        writeServiceLogSwitch("no");
        ASSERT_EQ(::lstat((logs_ / kServiceLogSwitchFile).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u) << fromProgramFolder;
        EXPECT_EQ(readAll(logs_ / kServiceLogSwitchFile), "no");
    }
    ::umask(saved);
}

TEST_F(LogSwitchTest, MissingLogFilterIsSaidAndTheRestIsCopied) {
    programFile(kLogMergerFile, "merger");
    setServiceLogSwitch();
    EXPECT_TRUE(logged("LogFilter file does not exist.", log::kError));
    EXPECT_FALSE(std::filesystem::exists(logs_ / kLogFilterFile));
    EXPECT_EQ(readAll(logs_ / kLogMergerFile), "merger");
    // No switch file to copy: it is written.
    EXPECT_EQ(readAll(logs_ / kServiceLogSwitchFile), "yes");
}

TEST_F(LogSwitchTest, AnExistingFolderGetsNoCopiesAndItsTrapsAreNotFollowed) {
    programFile(kLogFilterFile, "TCP 80\n");
    std::filesystem::create_directories(logs_);
    // Another member's link in place of the switch file: not followed, the
    // file it names stays as it was.
    const auto target = root_.write("target", "untouched");
    std::filesystem::create_symlink(target, logs_ / kServiceLogSwitchFile);
    setServiceLogSwitch();
    EXPECT_EQ(readAll(target), "untouched");
    EXPECT_FALSE(std::filesystem::exists(logs_ / kLogFilterFile));
    EXPECT_FALSE(logged("LogFilter file does not exist.", log::kError));

    // A FIFO in its place does not hold the client.
    std::filesystem::remove(logs_ / kServiceLogSwitchFile);
    ASSERT_EQ(::mkfifo((logs_ / kServiceLogSwitchFile).c_str(), 0660), 0);
    setServiceLogSwitch();
    writeServiceLogSwitch("no");
    EXPECT_TRUE(std::filesystem::is_fifo(logs_ / kServiceLogSwitchFile));

    // A switch file that already says yes is left as it is.
    std::filesystem::remove(logs_ / kServiceLogSwitchFile);
    std::ofstream(logs_ / kServiceLogSwitchFile) << "yes please";
    setServiceLogSwitch();
    EXPECT_EQ(readAll(logs_ / kServiceLogSwitchFile), "yes please");
}

// A switch file this user may not write (root's, made by `sudo tee` under
// root's umask) is told in one error line of the client log, not passed
// over; the file stays as it was.
TEST_F(LogSwitchTest, ASwitchFileThatCannotBeWrittenIsToldOnce) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a member";
    const std::optional<gid_t> group = corvan::testing::groupWithoutTheOutsider();
    if (!group) GTEST_SKIP() << "no group to stand for the lock group";
    ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);
    ASSERT_EQ(::mkdir(logs_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(logs_.c_str(), 0, *group), 0);
    ASSERT_EQ(::chmod(logs_.c_str(), 03770), 0);
    const auto file = logs_ / kServiceLogSwitchFile;
    std::ofstream(file) << "YES\n";
    ASSERT_EQ(::chown(file.c_str(), 0, *group), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const std::string said = "The service log switch " + file.string() + " cannot be written (" +
                             std::strerror(EACCES) + "): the service's logging is not switched ";
    // In the member's process: the lines of its log that say so.
    const auto toldAsMember = [&](const std::function<void()>& write) {
        return corvan::testing::runAsOutsider(
            [&] {
                lines_.clear();
                write();
                int told = 0;
                for (const auto& l : lines_) {
                    if (l.module == "GClient" && l.mask == log::kError && l.message.rfind(said, 0) == 0) ++told;
                    else return 100;  // no other line
                }
                return told;
            },
            *group);
    };
    EXPECT_EQ(toldAsMember([] { writeServiceLogSwitch("no"); }), 1);
    EXPECT_EQ(toldAsMember([] { setServiceLogSwitch(); }), 1);
    EXPECT_EQ(readAll(file), "YES\n");

    // The same file given the group's mode, as the service does at start: the
    // member switches it, and nothing is said.
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    EXPECT_EQ(toldAsMember([] { writeServiceLogSwitch("no"); }), 0);
    EXPECT_EQ(readAll(file), "no");
}

}  // namespace
}  // namespace corvan::client::entry
