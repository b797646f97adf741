#include "tools/braidkit/braidkit_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/braidkit/tests/temp_folder.h"

namespace corvan::braidkit {
namespace {

using testing::readFile;
using testing::runIn;
using testing::TempFolder;
using testing::writeFile;

const std::string kBanner = "This program merges GIPS logs into one log\nPlease Wait";

TEST(Braidkit, MergesTheNumberedFilesPresent) {
    TempFolder dir;
    writeFile(dir / "GIPS_LOG7.txt", "GIPS7 start\n1 seven\n3 tie seven\n");
    writeFile(dir / "GIPS_LOG3.txt", "GIPS3 start\n0 three\n3 tie three\n4 ");
    writeFile(dir / "GIPS_LOG34.txt", "2 beyond the last index\n");
    writeFile(dir / "gips_log5.txt", "2 wrong case\n");
    const auto run = runIn(dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + "\n2 file to Merge\nFinished");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"),
              "GIPS3 start\n0 three\nGIPS7 start\n1 seven\n3 tie three\n3 tie seven\n4 \n");
}

TEST(Braidkit, NoInputsWritesNothing) {
    TempFolder dir;
    const auto run = runIn(dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + "\n0 file to Merge\nFinished");
    EXPECT_FALSE(std::filesystem::exists(dir / "GIPS_LOG.txt"));
}

TEST(Braidkit, AllThirtyFourInputs) {
    TempFolder dir;
    std::string expected;
    for (int n = 0; n < 34; ++n) expected += std::to_string(n) + " line of " + std::to_string(n) + "\n";
    for (int n = 33; n >= 0; --n)
        writeFile(dir / ("GIPS_LOG" + std::to_string(n) + ".txt"),
                  std::to_string(n) + " line of " + std::to_string(n) + "\n");
    const auto run = runIn(dir.path());
    EXPECT_EQ(run.out, kBanner + "\n34 file to Merge\nFinished");
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"), expected);
}

TEST(Braidkit, OutputFolderMissing) {
    TempFolder dir;
    writeFile(dir / "GIPS_LOG0.txt", "1 a\n");
    RunOptions options;
    options.output = dir / "no-such-folder" / "GIPS_LOG.txt";
    const auto run = runIn(dir.path(), options);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out,
              kBanner + "\n1 file to Merge\n Cant Open " + options.output.string() + " for Writing ");
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
}

TEST(Braidkit, OutputFolderReadOnlyKeepsTheOldLog) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempFolder dir;
    writeFile(dir / "GIPS_LOG0.txt", "1 a\n");
    writeFile(dir / "GIPS_LOG.txt", "old merge\n");
    ::chmod(dir.path().c_str(), 0555);
    const auto run = runIn(dir.path());
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out.find("Finished"), std::string::npos);
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"), "old merge\n");
}

TEST(Braidkit, ReplacesASymlinkedOutputNotItsTarget) {
    TempFolder dir;
    writeFile(dir / "GIPS_LOG1.txt", "1 a\n");
    writeFile(dir / "precious.txt", "keep me\n");
    std::filesystem::create_symlink(dir / "precious.txt", dir / "GIPS_LOG.txt");
    const auto run = runIn(dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "GIPS_LOG.txt"));
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"), "1 a\n");
    EXPECT_EQ(readFile(dir / "precious.txt"), "keep me\n");
}

TEST(Braidkit, OutputModeFollowsTheUmask) {
    TempFolder dir;
    writeFile(dir / "GIPS_LOG0.txt", "1 a\n");
    const mode_t old = ::umask(022);
    const auto run = runIn(dir.path());
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "GIPS_LOG.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // No temporary file is left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2);
}

TEST(Braidkit, UnreadableInputsAreReportedAndTheRestMerged) {
    TempFolder dir;
    std::string zero;
    for (int i = 0; i < 15; ++i) zero += std::to_string(2 * i) + " zero\n";
    writeFile(dir / "GIPS_LOG0.txt", zero);
    writeFile(dir / "GIPS_LOG2.txt", "1 two\n3 two\n");
    std::filesystem::create_directory(dir / "GIPS_LOG4.txt");
    writeFile(dir / "elsewhere.txt", "5 not ours\n");
    std::filesystem::create_symlink(dir / "elsewhere.txt", dir / "GIPS_LOG6.txt");
    ASSERT_EQ(::mkfifo((dir / "GIPS_LOG8.txt").c_str(), 0600), 0);  // nobody writes: must not block
    const char utf16[] =
        "\xff\xfe"
        "1\0 \0u\0t\0f\0"
        "1\0"
        "6\0\n\0";  // "1 utf16\n", little-endian
    writeFile(dir / "GIPS_LOG9.txt", std::string(utf16, sizeof utf16 - 1));
    writeFile(dir / "GIPS_LOG10.txt", "\xfe\xff");

    // Reads of GIPS_LOG0.txt fail past its tenth line.
    std::size_t cut = 0;
    for (int i = 0; i < 10; ++i) cut = zero.find('\n', cut) + 1;
    std::size_t offset = 0;
    RunOptions options;
    options.readBufferSize = 32;
    options.read = [&](const std::filesystem::path& path, int fd, char* buffer,
                       std::size_t size) -> std::ptrdiff_t {
        if (path.filename() != "GIPS_LOG0.txt") return ::read(fd, buffer, size);
        if (offset >= cut) {
            errno = EIO;
            return -1;
        }
        const ssize_t n = ::read(fd, buffer, std::min(size, cut - offset));
        if (n > 0) offset += static_cast<std::size_t>(n);
        return n;
    };
    const auto run = runIn(dir.path(), options);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, kBanner + "\n2 file to Merge\nFinished");
    const std::string d = dir.path().string();
    EXPECT_EQ(run.err,
              " Cant Open " + d +
                  "/GIPS_LOG4.txt for Reading (not a regular file)\n"
                  " Cant Open " +
                  d +
                  "/GIPS_LOG6.txt for Reading (Too many levels of symbolic links)\n"
                  " Cant Open " +
                  d + "/GIPS_LOG8.txt for Reading (not a regular file)\n" + d +
                  "/GIPS_LOG9.txt is UTF-16 text (byte-order mark), whose line numbers cannot be read; "
                  "it is left out of the merge\n" +
                  d +
                  "/GIPS_LOG10.txt is UTF-16 text (byte-order mark), whose line numbers cannot be read; "
                  "it is left out of the merge\n"
                  "Error reading " +
                  d + "/GIPS_LOG0.txt after line 10\n");
    std::string expected = "0 zero\n1 two\n2 zero\n3 two\n";
    for (int i = 2; i < 10; ++i) expected += std::to_string(2 * i) + " zero\n";
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"), expected);
    EXPECT_EQ(readFile(dir / "elsewhere.txt"), "5 not ours\n");
}

TEST(Braidkit, Windows1252IsWarnedAndCopied) {
    TempFolder dir;
    const std::string old = "GIPS start\n1 Zugriff verweigert f\xfcr Benutzer\n3 \x80 5\n";
    writeFile(dir / "GIPS_LOG1.txt", old);
    writeFile(dir / "GIPS_LOG2.txt",
              "2 gr\xc3\xbc\xc3\x9f"
              "e\n");
    const auto run = runIn(dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, (dir / "GIPS_LOG1.txt").string() +
                           " is not UTF-8 text (first at line 2); its bytes are copied unchanged\n");
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"),
              "GIPS start\n1 Zugriff verweigert f\xfcr Benutzer\n2 gr\xc3\xbc\xc3\x9f"
              "e\n3 \x80 5\n");
}

TEST(Braidkit, LongFolderPath) {
    TempFolder dir;
    std::filesystem::path deep = dir.path();
    for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    std::filesystem::create_directories(deep);
    ASSERT_GT(deep.string().size(), 300u);
    writeFile(deep / "GIPS_LOG0.txt", "2 b\n");
    writeFile(deep / "GIPS_LOG1.txt", "1 a\n");
    const auto run = runIn(deep);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(readFile(deep / "GIPS_LOG.txt"), "1 a\n2 b\n");
}

// The program itself: arguments, exact standard output, exit codes.
struct Process {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs braidkit with `args`; a non-zero fileSizeLimit caps the size of the
// files it may write (writes beyond fail with EFBIG).
Process runProgram(const std::vector<std::string>& args, rlim_t fileSizeLimit = 0) {
    Process p;
    const TempFolder capture;
    const auto outPath = capture / "out";
    const auto errPath = capture / "err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* o = std::freopen(outPath.c_str(), "w", stdout);
        std::FILE* e = std::freopen(errPath.c_str(), "w", stderr);
        if (o == nullptr || e == nullptr) ::_exit(127);
        if (fileSizeLimit != 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> argv;
        std::string program = BRAIDKIT_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    p.out = readFile(outPath);
    p.err = readFile(errPath);
    return p;
}

TEST(BraidkitProgram, ConsoleBytesAndExitCodes) {
    TempFolder dir;
    writeFile(dir / "GIPS_LOG0.txt", "0 a\n2 c\n");
    writeFile(dir / "GIPS_LOG1.txt", "1 b\n");
    const auto ok = runProgram({dir.path().string()});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, kBanner + "\n2 file to Merge\nFinished");
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"), "0 a\n1 b\n2 c\n");

    const auto elsewhere = dir / "merged.log";
    EXPECT_EQ(runProgram({dir.path().string(), elsewhere.string()}).status, 0);
    EXPECT_EQ(readFile(elsewhere), "0 a\n1 b\n2 c\n");

    const auto usage = runProgram({"a", "b", "c"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "usage: braidkit [FOLDER [OUTPUT]]\n");
}

// Options are never taken for folders: help is printed, an unknown option
// refused before anything is read or written; "--" lets a path begin with "-".
TEST(BraidkitProgram, HelpAndUnknownOptions) {
    TempFolder dir;
    writeFile(dir / "GIPS_LOG0.txt", "0 a\n");
    // Relative paths resolve in the test's folder (the program inherits it).
    struct InFolder {
        std::filesystem::path before = std::filesystem::current_path();
        explicit InFolder(const std::filesystem::path& p) { std::filesystem::current_path(p); }
        ~InFolder() { std::filesystem::current_path(before); }
    } inFolder(dir.path());
    struct Row {
        std::vector<std::string> args;
        int status;
        bool helpOut;        // the help text on standard output
        std::string errHas;  // in standard error ("" none at all)
    } rows[] = {
        {{"-h"}, 0, true, ""},
        {{"--help"}, 0, true, ""},
        {{".", "--help"}, 0, true, ""},
        {{"-x"}, 2, false, "braidkit: unknown option -x\nusage: braidkit [FOLDER [OUTPUT]]\n"},
        {{"--folder", "."}, 2, false, "unknown option --folder"},
        {{".", "-o"}, 2, false, "unknown option -o"},
    };
    for (const auto& r : rows) {
        const auto p = runProgram(r.args);
        EXPECT_EQ(p.status, r.status) << ::testing::PrintToString(r.args);
        if (r.helpOut) {
            EXPECT_EQ(p.out.rfind("usage: braidkit [FOLDER [OUTPUT]]\n", 0), 0u) << p.out;
        } else {
            EXPECT_EQ(p.out, "") << ::testing::PrintToString(r.args);
        }
        if (r.errHas.empty()) {
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_NE(p.err.find(r.errHas), std::string::npos) << p.err;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "GIPS_LOG.txt")) << ::testing::PrintToString(r.args);
        EXPECT_FALSE(std::filesystem::exists(dir / "--help" / "GIPS_LOG.txt"));
    }
    // A folder whose name begins with "-", after "--".
    std::filesystem::create_directory(dir / "-logs");
    writeFile(dir / "-logs" / "GIPS_LOG0.txt", "0 a\n");
    const auto dashed = runProgram({"--", "-logs"});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(readFile(dir / "-logs" / "GIPS_LOG.txt"), "0 a\n");
}

TEST(BraidkitProgram, WriteFailureKeepsTheOldLog) {
    TempFolder dir;
    std::string big;
    for (int i = 0; i < 100000; ++i) big += std::to_string(i) + " some log text\n";
    writeFile(dir / "GIPS_LOG0.txt", big);
    writeFile(dir / "GIPS_LOG.txt", "old merge\n");
    const auto p = runProgram({dir.path().string()}, 64 * 1024);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out,
              kBanner + "\n1 file to Merge\n Cant Open " + (dir / "GIPS_LOG.txt").string() + " for Writing ");
    EXPECT_NE(p.err.find("File too large"), std::string::npos) << p.err;
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"), "old merge\n");
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2);  // the temporary file is gone
}

TEST(BraidkitProgram, DefaultFolderIsTheLogFolder) {
    TempFolder dir;
    writeFile(dir / "GIPS_LOG5.txt", "1 x\n");
    ::setenv("CORVAN_LOG_DIR", dir.path().c_str(), 1);
    const auto p = runProgram({});
    ::unsetenv("CORVAN_LOG_DIR");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(readFile(dir / "GIPS_LOG.txt"), "1 x\n");
}

}  // namespace
}  // namespace corvan::braidkit
