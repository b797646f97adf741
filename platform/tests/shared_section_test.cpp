#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shared_section.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

namespace corvan::platform {
namespace {

namespace fs = std::filesystem;

class SharedSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-shm");
        // Other accounts may look as far as the runtime folder, as they may
        // look into /run: what keeps them out is the section folder.
        for (const fs::path& dir : {instance_->root(), instance_->runtimeDir()}) ::chmod(dir.c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ec;
        for (const char* n : {"Global\\A", "Global\\B", "Global\\C"}) SharedSection::unlink(n, ec);
        instance_.reset();
    }
    std::unique_ptr<corvan::testing::PrivateInstance> instance_;
};

TEST_F(SharedSectionTest, NamesDropThePrefixAndCarryTheInstance) {
    const std::string inst = instance_->name();
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"Global\\GIS_G4", inst + ".GIS_G4"},
        {"Local\\X", inst + ".X"},
        {"Plain", inst + ".Plain"},
        {"Global\\a/b\\c", inst + ".a_b_c"},
        {"Global\\..", inst + "..."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SharedSection::objectName(c.in), c.out) << c.in;
        EXPECT_EQ(SharedSection::path(c.in), instance_->runtimeDir() / "sections" / c.out) << c.in;
    }
    EXPECT_EQ(SharedSection::folder(), instance_->runtimeDir() / "sections");
}

// Type, mode, size and owner of what is under `name`; false when nothing is.
bool statSection(const std::string& name, struct stat& st) { return lstat(SharedSection::path(name).c_str(), &st) == 0; }

TEST_F(SharedSectionTest, TheServiceMakesItAndUsersOpenTheSameMemory) {
    std::error_code ec;
    std::string note;
    auto a = SharedSection::create("Global\\A", 102412, ec, note);
    ASSERT_TRUE(a) << note;
    EXPECT_EQ(note, "");
    EXPECT_EQ(a->name(), SharedSection::path("Global\\A").string());
    auto b = SharedSection::openTrusted("Global\\A", 102412, ec, note);
    ASSERT_TRUE(b) << note;
    EXPECT_EQ(a->size(), 102412u);
    std::memcpy(a->data() + 100, "hello", 5);
    a->store(102404, 1);
    EXPECT_EQ(b->load(102404), 1u);
    EXPECT_EQ(std::memcmp(b->data() + 100, "hello", 5), 0);

    struct stat st {};
    ASSERT_TRUE(statSection("Global\\A", st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 102412);
    EXPECT_GE(st.st_blocks * 512, 102412) << "every page allocated";
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(a->inode(), st.st_ino);
    struct stat folder {};
    ASSERT_EQ(lstat(SharedSection::folder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0750u);
    EXPECT_EQ(folder.st_uid, geteuid());
    dev_t device = 0;
    ino_t inode = 0;
    ASSERT_TRUE(SharedSection::identify("Global\\A", device, inode));
    EXPECT_EQ(inode, b->inode());

    // The service's own well-formed section from an earlier run is kept as it is.
    auto again = SharedSection::create("Global\\A", 102412, ec, note);
    ASSERT_TRUE(again) << note;
    EXPECT_EQ(note, "");
    EXPECT_EQ(again->inode(), a->inode());
}

// The folder and the files take the lock group when one is set.
TEST_F(SharedSectionTest, TheLockGroupOwnsTheFolderAndTheFiles) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to give files to a group";
    const auto gid = corvan::testing::groupWithoutTheOutsider();
    if (!gid) GTEST_SKIP() << "no group to stand for the lock group";
    const group* g = ::getgrgid(*gid);
    ASSERT_NE(g, nullptr);
    corvan::testing::ScopedEnv named("CORVAN_LOCK_GROUP", g->gr_name);
    std::error_code ec;
    std::string note;
    auto a = SharedSection::create("Global\\A", 4, ec, note);
    ASSERT_TRUE(a) << note;
    for (const fs::path& p : {SharedSection::folder(), SharedSection::path("Global\\A")}) {
        struct stat st {};
        ASSERT_EQ(lstat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, *gid) << p;
    }
    // A member reads and writes it; the outsider in no group opens nothing.
    a->store(0, 1);
    const std::string path = SharedSection::path("Global\\A");
    EXPECT_EQ(corvan::testing::runAsOutsider(
                  [&] {
                      std::error_code cec;
                      std::string cnote;
                      auto s = SharedSection::openTrusted("Global\\A", 4, cec, cnote);
                      if (!s || s->load(0) != 1) return 1;
                      s->store(0, 2);
                      return 0;
                  },
                  *gid),
              0);
    EXPECT_EQ(a->load(0), 2u);
    EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                  std::error_code cec;
                  std::string cnote;
                  if (SharedSection::openTrusted("Global\\A", 4, cec, cnote)) return 1;
                  if (cec != std::errc::permission_denied) return 2;
                  return ::open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 3;
              }),
              0);
}

TEST_F(SharedSectionTest, UsersNeverCreateAndRefuseAnotherSize) {
    std::error_code ec;
    std::string note;
    EXPECT_FALSE(SharedSection::openTrusted("Global\\B", 4, ec, note));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(note, SharedSection::path("Global\\B").string() + ": missing (the service has not made it)");
    EXPECT_FALSE(fs::exists(SharedSection::folder())) << "a user makes not even the folder";

    auto a = SharedSection::create("Global\\B", 4, ec, note);
    ASSERT_TRUE(a);
    EXPECT_FALSE(SharedSection::openTrusted("Global\\C", 4, ec, note));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    struct stat st {};
    EXPECT_FALSE(statSection("Global\\C", st));
    EXPECT_FALSE(SharedSection::openTrusted("Global\\B", 8, ec, note));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(SharedSection::create("Global\\C", 0, ec, note));
    EXPECT_THROW(a->load(4), std::out_of_range);
    EXPECT_THROW(a->store(2, 1), std::out_of_range);
}

TEST_F(SharedSectionTest, AnotherProcessSeesTheWrites) {
    std::error_code ec;
    std::string note;
    auto a = SharedSection::create("Global\\C", 4, ec, note);
    ASSERT_TRUE(a);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::error_code cec;
        std::string cnote;
        auto c = SharedSection::openTrusted("Global\\C", 4, cec, cnote);
        if (!c) _exit(2);
        c->store(0, 5000);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(a->load(0), 5000u);
}

// A plain file at `p` of `size` bytes with `mode`, given to `uid`.
void plantFile(const fs::path& p, off_t size, mode_t mode, uid_t uid = 0) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(fchmod(fd, mode), 0);
    if (uid != 0) {
        ASSERT_EQ(fchown(fd, uid, corvan::testing::kOutsiderGid), 0);
    }
    close(fd);
}

// Whatever is under a section's name that the service did not make as it
// makes sections (nobody else can put anything there, so these stand for an
// earlier version's, an administrator's or a wider folder's leftovers) is
// replaced, with a line that says what it was; the new file is the
// service's, and the outsider cannot open it.
TEST_F(SharedSectionTest, FilesNotMadeByTheServiceAreReplacedAndShutToOutsiders) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const fs::path file = SharedSection::path("Global\\A");
    const fs::path elsewhere = instance_->root() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* said;  // how the line begins after the path
    } cases[] = {
        {"outsider's, open to all", [&] { plantFile(file, 102412, 0666, corvan::testing::kOutsiderUid); },
         " (owner uid 65534, group 65534, mode 0666, 102412 bytes)"},
        {"outsider's, private", [&] { plantFile(file, 102412, 0600, corvan::testing::kOutsiderUid); },
         " (owner uid 65534"},
        {"own, open to all", [&] { plantFile(file, 102412, 0666); }, " (owner uid 0, group 0, mode 0666"},
        {"own, another size", [&] { plantFile(file, 4, 0660); }, " (owner uid 0, group 0, mode 0660, 4 bytes)"},
        {"own, a second link elsewhere",
         [&] {
             plantFile(file, 102412, 0660);
             ASSERT_EQ(::link(file.c_str(), elsewhere.c_str()), 0);
         },
         " (owner uid 0, group 0, mode 0660, 102412 bytes)"},
        {"a symbolic link to a file elsewhere",
         [&] {
             plantFile(elsewhere, 102412, 0660);
             fs::create_symlink(elsewhere, file);
         },
         " (a symbolic link, "},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0660), 0); }, " (a FIFO, "},
        {"an empty directory", [&] { fs::create_directory(file); }, " (a directory, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::string note;
        ASSERT_TRUE(SharedSection::create("Global\\B", 4, ec, note)) << note;  // the folder is there
        SharedSection::unlink("Global\\A", ec);
        fs::remove(elsewhere);
        c.plant();
        auto a = SharedSection::create("Global\\A", 102412, ec, note);
        ASSERT_TRUE(a) << note;
        EXPECT_EQ(note.rfind("replaced " + file.string() + c.said, 0), 0u) << note;
        struct stat st {};
        ASSERT_TRUE(statSection("Global\\A", st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_size, 102412);
        EXPECT_EQ(a->inode(), st.st_ino);
        // A file the link pointed to is left as it was.
        if (fs::is_regular_file(elsewhere)) {
            EXPECT_EQ(fs::file_size(elsewhere), 102412u);
        }

        EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                      int rw = ::open(file.c_str(), O_RDWR);
                      int ro = ::open(file.c_str(), O_RDONLY);
                      return rw < 0 && ro < 0 && errno == EACCES ? 0 : 1;
                  }),
                  0);
    }
    fs::remove(elsewhere);
}

// A directory that is not empty under a section's name is moved aside whole.
TEST_F(SharedSectionTest, ADirectoryUnderTheNameIsMovedAside) {
    std::error_code ec;
    std::string note;
    ASSERT_TRUE(SharedSection::create("Global\\B", 4, ec, note)) << note;
    const fs::path path = SharedSection::path("Global\\A");
    ASSERT_TRUE(fs::create_directory(path));
    std::ofstream(path / "inside") << "x";
    auto a = SharedSection::create("Global\\A", 4096, ec, note);
    ASSERT_TRUE(a) << note;
    EXPECT_EQ(note.rfind("moved " + path.string() + " (a directory", 0), 0u) << note;
    const auto at = note.find(" aside to ");
    ASSERT_NE(at, std::string::npos) << note;
    const fs::path moved = note.substr(at + 10);
    EXPECT_TRUE(fs::exists(moved / "inside"));
    fs::remove_all(moved);
    a->store(4092, 7);
    EXPECT_EQ(a->load(4092), 7u);
}

// The section folder is exactly the service's (its user, mode 0750, the
// lock group, a real folder): anything else under its name is replaced
// before a section is made in it, and what a link pointed to is left alone.
TEST_F(SharedSectionTest, TheSectionFolderIsTheServicesOwnOrMadeAnew) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const fs::path folder = SharedSection::folder();
    const fs::path elsewhere = instance_->root() / "elsewhere";
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* said;  // "" when nothing is to be replaced
    } cases[] = {
        {"missing", [] {}, ""},
        {"the outsider's, open to all",
         [&] {
             fs::create_directory(folder);
             ASSERT_EQ(::chown(folder.c_str(), corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
         },
         "replaced "},
        {"own, open to all, with a planted section",
         [&] {
             fs::create_directory(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
             plantFile(SharedSection::path("Global\\A"), 4, 0660, corvan::testing::kOutsiderUid);
         },
         "moved "},
        {"own, mode 0755", [&] {
             fs::create_directory(folder);
             ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         },
         "replaced "},
        {"a symbolic link to a folder elsewhere",
         [&] {
             fs::create_directory(elsewhere);
             ASSERT_EQ(::chmod(elsewhere.c_str(), 0750), 0);
             fs::create_symlink(elsewhere, folder);
         },
         "replaced "},
        {"a plain file", [&] { plantFile(folder, 0, 0750); }, "replaced "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove_all(elsewhere, ec);
        c.plant();
        std::string note;
        auto a = SharedSection::create("Global\\A", 4, ec, note);
        ASSERT_TRUE(a) << note;
        if (*c.said == '\0') {
            EXPECT_EQ(note, "");
        } else {
            EXPECT_EQ(note.rfind(c.said + folder.string() + " (", 0), 0u) << note;
        }
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        ASSERT_EQ(lstat(SharedSection::path("Global\\A").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(a->inode(), st.st_ino);
        EXPECT_FALSE(fs::exists(elsewhere / SharedSection::objectName("Global\\A")));
        for (const auto& entry : fs::directory_iterator(instance_->runtimeDir()))
            if (entry.path().filename().string().rfind("sections.moved-", 0) == 0) fs::remove_all(entry.path());
    }
    fs::remove_all(elsewhere);
}

// The runtime folder is where the section folder's name lives: one of the
// service's own that others may write in is closed to them; one it does not
// own, or a shared sticky one, stops it with the folder and the reason.
TEST_F(SharedSectionTest, ARuntimeFolderOthersMayWriteInIsClosedOrRefused) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const fs::path runtime = instance_->runtimeDir();
    struct Row {
        const char* what;
        mode_t mode;
        uid_t owner;
        bool starts;
        mode_t after;  // when it starts
    } rows[] = {
        {"own, 0777", 0777, 0, true, 0755},
        {"own, 2775", 02775, 0, true, 02755},
        {"own, sticky 1777", 01777, 0, false, 0},
        {"the outsider's, 0755", 0755, corvan::testing::kOutsiderUid, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ec;
        fs::remove_all(SharedSection::folder(), ec);
        ASSERT_EQ(::chown(runtime.c_str(), r.owner, r.owner ? corvan::testing::kOutsiderGid : 0), 0);
        ASSERT_EQ(::chmod(runtime.c_str(), r.mode), 0);
        std::string note;
        auto a = SharedSection::create("Global\\A", 4, ec, note);
        struct stat st {};
        ASSERT_EQ(lstat(runtime.c_str(), &st), 0);
        if (r.starts) {
            EXPECT_TRUE(a) << note;
            EXPECT_EQ(st.st_mode & 07777, r.after);
        } else {
            EXPECT_FALSE(a);
            EXPECT_EQ(ec, std::errc::permission_denied);
            EXPECT_EQ(note.rfind(runtime.string() + ": ", 0), 0u) << note;
            EXPECT_EQ(st.st_mode & 07777, r.mode) << "a folder it does not own is left as it is";
            EXPECT_FALSE(fs::exists(SharedSection::folder()));
        }
    }
    ASSERT_EQ(::chown(runtime.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
}

// A service that may not make names in the runtime folder (running as the
// outsider in root's folder) stops with the folder's name.
TEST_F(SharedSectionTest, AFolderTheServiceMayNotWriteStopsItWithItsName) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const std::string folder = SharedSection::folder().string();
    EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                  std::error_code ec;
                  std::string note;
                  auto s = SharedSection::create("Global\\B", 102412, ec, note);
                  if (s) return 1;
                  return note.rfind(folder + ": cannot be made: Permission denied", 0) == 0 ? 0 : 2;
              }),
              0);
}

TEST_F(SharedSectionTest, UsersRefuseSectionsOfOthersAndSectionsOthersMayUse) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const fs::path folder = SharedSection::folder();
    struct Case {
        const char* what;
        std::function<void()> plant;
        fs::path named;
        const char* because;
    } cases[] = {
        {"the outsider's file", [&] { plantFile(SharedSection::path("Global\\A"), 4, 0660, corvan::testing::kOutsiderUid); },
         SharedSection::path("Global\\A"), "owned by uid 65534, neither root nor this user"},
        {"root's file open to all", [&] { plantFile(SharedSection::path("Global\\A"), 4, 0666); },
         SharedSection::path("Global\\A"), "open to others ("},
        {"root's file others may read", [&] { plantFile(SharedSection::path("Global\\A"), 4, 0664); },
         SharedSection::path("Global\\A"), "open to others ("},
        {"a link to a good section",
         [&] { fs::create_symlink(SharedSection::path("Global\\B"), SharedSection::path("Global\\A")); },
         SharedSection::path("Global\\A"), "a symbolic link"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(SharedSection::path("Global\\A").c_str(), 0660), 0); },
         SharedSection::path("Global\\A"), "not a plain file ("},
        {"a folder others may write in",
         [&] {
             plantFile(SharedSection::path("Global\\A"), 4, 0660);
             ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
         },
         folder, "others may make names in it ("},
        {"the outsider's folder",
         [&] {
             plantFile(SharedSection::path("Global\\A"), 4, 0660);
             ASSERT_EQ(::chown(folder.c_str(), corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
         },
         folder, "owned by uid 65534, neither root nor this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::string note;
        fs::remove_all(folder, ec);
        auto b = SharedSection::create("Global\\B", 4, ec, note);
        ASSERT_TRUE(b) << note;
        c.plant();
        EXPECT_FALSE(SharedSection::openTrusted("Global\\A", 4, ec, note));
        EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
        EXPECT_EQ(note.rfind(c.named.string() + " refused: " + c.because, 0), 0u) << note;
    }
}

// Another account that makes names as fast as it can, where the sections
// used to live (/dev/shm) and where they live now, while the service makes
// them: the service gets its own sections every time, and the other account
// never made a name in the section folder or the runtime folder.
TEST_F(SharedSectionTest, AnOutsidersRaceForTheNamesNeverKeepsTheServiceFromItsSections) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const std::string oldName = "/" + SharedSection::objectName("Global\\B");
    const fs::path folder = SharedSection::folder();
    const fs::path file = SharedSection::path("Global\\B");
    // Started before any thread of the test runs: the child of a process with
    // threads could find a lock held for ever.
    corvan::testing::SquattingOutsider outsider({oldName}, folder.string(), {file.string()});
    ASSERT_TRUE(outsider.start()) << "the outsider's loop did not start";
    for (int round = 0; round < 20; ++round) {
        std::error_code ec;
        std::string note;
        fs::remove_all(folder, ec);
        auto b = SharedSection::create("Global\\B", 4096, ec, note);
        ASSERT_TRUE(b) << "round " << round << ": " << note;
        EXPECT_EQ(note, "") << "nothing of the outsider's was found";
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        ASSERT_TRUE(statSection("Global\\B", st));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_ino, b->inode());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int made = outsider.stop();
    EXPECT_EQ(made, 0) << "1: the outsider made a section among them";
    for (const auto& entry : fs::directory_iterator(instance_->runtimeDir()))
        EXPECT_EQ(entry.path().filename(), "sections") << "only the section folder is there";
}

// With the file system of the runtime folder full, making a section fails
// at once with the reason, and a section that was made can be written to its
// last byte: no page is left to be found missing later (a SIGBUS would end
// this child).
TEST_F(SharedSectionTest, AFullFolderIsAnErrorAtCreationNeverASigbusLater) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
    const fs::path runtime = instance_->runtimeDir();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("tmpfs", runtime.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) _exit(77);
        std::error_code ec;
        std::string note;
        // Fits: every byte can be written.
        auto small = SharedSection::create("Global\\A", 128 * 1024, ec, note);
        if (!small) _exit(10);
        std::memset(small->data(), 0xA5, small->size());
        // Does not fit in what is left.
        auto big = SharedSection::create("Global\\B", 256 * 1024, ec, note);
        if (big) _exit(11);
        if (ec != std::errc::no_space_on_device) _exit(12);
        const std::string expected = SharedSection::path("Global\\B").string() + ": cannot allocate its memory in " +
                                     SharedSection::folder().string() + ": ";
        if (note.rfind(expected, 0) != 0 || note.find("make it larger") == std::string::npos) _exit(13);
        // Nothing half-made is left under the name.
        dev_t device;
        ino_t inode;
        if (SharedSection::identify("Global\\B", device, inode)) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What problem() finds when somebody else changed the file under a mapped
// section, and create() makes the section anew from any of them.
TEST_F(SharedSectionTest, AChangedFileIsNamedAndMadeAnew) {
    const std::string file = SharedSection::path("Global\\A").string();
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string found;
    };
    const Case cases[] = {
        {"nothing", [] {}, ""},
        {"grown", [&] { ASSERT_EQ(::truncate(file.c_str(), 8192), 0); }, file + ": grown to 8192 bytes of 4096"},
        {"cut, not touched yet", [&] { ASSERT_EQ(::truncate(file.c_str(), 100), 0); },
         file + ": cut to 100 bytes of 4096"},
        {"removed", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }, file + ": removed"},
        {"replaced",
         [&] {
             ASSERT_EQ(::unlink(file.c_str()), 0);
             plantFile(file, 4096, 0600);
         },
         file + ": replaced by another (owner uid 0, group 0, mode 0600, 4096 bytes)"},
        {"another mode", [&] { ASSERT_EQ(::chmod(file.c_str(), 0640), 0); },
         file + ": changed (owner uid 0, group 0, mode 0640, 4096 bytes, 1 links)"},
        {"another link", [&] { ASSERT_EQ(::link(file.c_str(), (file + ".second").c_str()), 0); },
         file + ": changed (owner uid 0, group 0, mode 0660, 4096 bytes, 2 links)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::string note;
        SharedSection::unlink("Global\\A", ec);
        fs::remove(file + ".second", ec);
        auto a = SharedSection::create("Global\\A", 4096, ec, note);
        ASSERT_TRUE(a) << note;
        c.change();
        EXPECT_EQ(a->problem(), c.found);
        EXPECT_FALSE(a->damaged());
        auto fresh = SharedSection::create("Global\\A", 4096, ec, note);
        ASSERT_TRUE(fresh) << note;
        EXPECT_EQ(fresh->problem(), "");
        EXPECT_EQ(c.found.empty(), fresh->inode() == a->inode()) << "only an untouched file is kept";
    }
    std::error_code ec;
    fs::remove(file + ".second", ec);
}

// A file cut short under the service's mapping and a user's: touching what
// is gone shows zeros instead of ending the process, marks both mappings
// damaged, and the section is made anew; a user opens the new one.
TEST_F(SharedSectionTest, ACutFileLeavesZerosAndADamagedMapping) {
    for (const off_t cutTo : {off_t{0}, off_t{4096}, off_t{53248}}) {
        SCOPED_TRACE(cutTo);
        const std::string file = SharedSection::path("Global\\A").string();
        std::error_code ec;
        std::string note;
        SharedSection::unlink("Global\\A", ec);
        auto service = SharedSection::create("Global\\A", 102412, ec, note);
        ASSERT_TRUE(service) << note;
        auto user = SharedSection::openTrusted("Global\\A", 102412, ec, note);
        ASSERT_TRUE(user) << note;
        service->store(0, 7);
        service->store(102404, 1);
        ASSERT_EQ(::truncate(file.c_str(), cutTo), 0);

        EXPECT_EQ(service->load(102404), 0u) << "the last word is past any cut";
        user->store(102408, 9);
        EXPECT_EQ(user->load(0), 0u);
        EXPECT_EQ(service->load(102408), 0u) << "a write to a cut mapping reaches nobody else";
        EXPECT_TRUE(service->damaged());
        EXPECT_TRUE(user->damaged());
        EXPECT_EQ(service->problem(), file + ": cut short by another process while mapped, its memory lost; now cut to " +
                                          std::to_string(cutTo) + " bytes of 102412");
        // The user meets the cut file until the service made it anew.
        EXPECT_FALSE(SharedSection::openTrusted("Global\\A", 102412, ec, note));
        EXPECT_EQ(note, file + ": " + std::to_string(cutTo) + " bytes, not 102412");
        auto fresh = SharedSection::create("Global\\A", 102412, ec, note);
        ASSERT_TRUE(fresh) << note;
        EXPECT_EQ(note, "replaced " + file + " (owner uid 0, group 0, mode 0660, " + std::to_string(cutTo) + " bytes)");
        auto again = SharedSection::openTrusted("Global\\A", 102412, ec, note);
        ASSERT_TRUE(again) << note;
        fresh->store(102404, 1);
        EXPECT_EQ(again->load(102404), 1u);
        EXPECT_FALSE(fresh->damaged());
        EXPECT_FALSE(again->damaged());
    }
}

TEST_F(SharedSectionTest, UnlinkOfAMissingSectionIsFine) {
    std::error_code ec;
    EXPECT_TRUE(SharedSection::unlink("Global\\A", ec));
    EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace corvan::platform
