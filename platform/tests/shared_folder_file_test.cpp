#include "platform/shared_folder_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "testsupport/private_instance.h"

using namespace corvan::platform;
using corvan::testing::TempFolder;

namespace {

std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(int fd, const std::string& text) { ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())); }

// A FIFO or a lease must not hold an open: a hang ends the test program
// loudly instead of waiting for the test runner's limit.
struct NoStall {
    NoStall() { ::alarm(60); }
    ~NoStall() { ::alarm(0); }
};

using Make = std::function<void(const TempFolder&, const std::filesystem::path& name)>;

// A fresh folder with outside.txt in it and `make` run on the name.
struct Scene {
    Scene(const char* fileName, const char* outside, const Make& make) : name(folder / fileName) {
        folder.write("outside.txt", outside);
        make(folder, name);
    }
    TempFolder folder{"corvan-shared-file"};
    std::filesystem::path name;
    NoStall guard;
};

}  // namespace

// Whatever is at a log name, the writer ends up with a fresh regular file of
// its own there; nothing outside the folder is touched through the name.
TEST(SharedFolderFile, AppendReplacesWhatIsNotItsOwnFile) {
    struct Row {
        const char* what;
        Make make;
        const char* noteHas;  // null: no note, the file is used as it is
        bool needsRoot;
    } rows[] = {
        {"nothing there", [](auto&, auto&) {}, nullptr, false},
        {"a FIFO without a reader", [](auto&, auto& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0); }, "a FIFO", false},
        {"a symbolic link to a file elsewhere",
         [](auto& f, auto& n) { std::filesystem::create_symlink(f / "outside.txt", n); }, "a symbolic link", false},
        {"a dangling symbolic link",
         [](auto& f, auto& n) { std::filesystem::create_symlink(f / "nowhere.txt", n); }, "a symbolic link", false},
        {"a directory with a file in it",
         [](auto&, auto& n) {
             std::filesystem::create_directory(n);
             std::ofstream(n / "inner.txt") << "inner";
         },
         "a directory", false},
        {"a hard link to a file elsewhere",
         [](auto& f, auto& n) { ASSERT_EQ(::link((f / "outside.txt").c_str(), n.c_str()), 0); }, "2 links", false},
        {"a file of another user",
         [](auto&, auto& n) {
             std::ofstream(n) << "theirs";
             ASSERT_EQ(::chown(n.c_str(), 65534, 65534), 0);
         },
         "a file of user 65534", true},
    };
    for (const auto& r : rows) {
        for (bool empty : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (empty ? ", emptied" : ""));
            if (r.needsRoot && ::geteuid() != 0) continue;
            Scene scene("GIPS_LOG0.txt", "outside", r.make);
            const auto& folder = scene.folder;
            const auto& name = scene.name;
            std::string note;
            int fd = openSharedFileToAppend(name, 0640, empty, &note);
            ASSERT_GE(fd, 0) << strerror(errno);
            writeAll(fd, "new");
            struct stat st {};
            ASSERT_EQ(::fstat(fd, &st), 0);
            ::close(fd);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(readAll(name), "new");
            EXPECT_EQ(readAll(folder / "outside.txt"), "outside");
            if (r.noteHas) {
                EXPECT_NE(note.find("GIPS_LOG0.txt was"), std::string::npos) << note;
                EXPECT_NE(note.find(r.noteHas), std::string::npos) << note;
            } else {
                EXPECT_EQ(note, "");
            }
        }
    }
}

TEST(SharedFolderFile, AppendKeepsItsOwnFileAndEmptiesItOnlyWhenAsked) {
    TempFolder folder("corvan-shared-file");
    const auto name = folder.write("GIPS_LOG1.txt", "old ");
    ::chmod(name.c_str(), 0640);
    std::string note;
    int fd = openSharedFileToAppend(name, 0640, false, &note);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    writeAll(fd, "more");
    ::close(fd);
    EXPECT_EQ(readAll(name), "old more");
    fd = openSharedFileToAppend(name, 0640, true, &note);
    ASSERT_GE(fd, 0);
    writeAll(fd, "again");
    ::close(fd);
    EXPECT_EQ(readAll(name), "again");
    EXPECT_EQ(note, "");
}

// A directory under the name is moved aside whole, not emptied or removed.
TEST(SharedFolderFile, ADirectoryIsMovedAsideWithItsContents) {
    TempFolder folder("corvan-shared-file");
    const auto name = folder / "SL.txt";
    std::filesystem::create_directory(name);
    std::ofstream(name / "inner.txt") << "inner";
    std::string note;
    int fd = openSharedFileToAppend(name, 0640, false, &note);
    ASSERT_GE(fd, 0);
    ::close(fd);
    int moved = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
        if (e.path().filename().string().rfind("SL.txt.moved-", 0) != 0) continue;
        ++moved;
        EXPECT_EQ(readAll(e.path() / "inner.txt"), "inner");
    }
    EXPECT_EQ(moved, 1);
}

// Files the process only reads are read when they are regular files and
// otherwise left alone, without waiting on them.
TEST(SharedFolderFile, ReadTakesRegularFilesOnly) {
    struct Row {
        const char* what;
        Make make;
        const char* noteHas;  // null: read, or nothing there
        int errnoIfAbsent;
    } rows[] = {
        {"a regular file", [](auto&, auto& n) { std::ofstream(n) << "YES"; }, nullptr, 0},
        {"nothing there", [](auto&, auto&) {}, nullptr, ENOENT},
        {"a FIFO", [](auto&, auto& n) { ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0); }, "a FIFO", 0},
        {"a symbolic link to a readable file",
         [](auto& f, auto& n) { std::filesystem::create_symlink(f / "outside.txt", n); }, "a symbolic link", 0},
        {"a directory", [](auto&, auto& n) { std::filesystem::create_directory(n); }, "a directory", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Scene scene("GIPS_DoLoging.txt", "YES", r.make);
        std::string note;
        int fd = openSharedFileToRead(scene.name, &note);
        if (r.noteHas) {
            EXPECT_LT(fd, 0);
            EXPECT_NE(note.find(r.noteHas), std::string::npos) << note;
            EXPECT_NE(note.find("GIPS_DoLoging.txt"), std::string::npos) << note;
        } else if (r.errnoIfAbsent) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(errno, r.errnoIfAbsent);
            EXPECT_EQ(note, "");
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            char buf[8];
            EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
            ::close(fd);
            EXPECT_EQ(note, "");
        }
        if (fd >= 0 && r.noteHas) ::close(fd);
    }
}
