#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shared_section.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

namespace corvan::platform {
namespace {

class SharedSectionTest : public ::testing::Test {
protected:
    void SetUp() override { instance_ = std::make_unique<corvan::testing::PrivateInstance>("corvan-shm"); }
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
        {"Global\\GIS_G4", "/" + inst + ".GIS_G4"},
        {"Local\\X", "/" + inst + ".X"},
        {"Plain", "/" + inst + ".Plain"},
        {"Global\\a/b\\c", "/" + inst + ".a_b_c"},
    };
    for (const auto& c : cases) EXPECT_EQ(SharedSection::objectName(c.in), c.out) << c.in;
}

// Mode, size and owner of the object under `name`; false when there is none.
bool statSection(const std::string& name, struct stat& st) {
    int fd = shm_open(SharedSection::objectName(name).c_str(), O_RDONLY | O_NOFOLLOW, 0);
    if (fd < 0) return false;
    const bool ok = fstat(fd, &st) == 0;
    close(fd);
    return ok;
}

TEST_F(SharedSectionTest, TheServiceMakesItAndUsersOpenTheSameMemory) {
    std::error_code ec;
    std::string note;
    auto a = SharedSection::create("Global\\A", 102412, ec, note);
    ASSERT_TRUE(a) << note;
    EXPECT_EQ(note, "");
    auto b = SharedSection::openTrusted("Global\\A", 102412, ec, note);
    ASSERT_TRUE(b) << note;
    EXPECT_EQ(a->size(), 102412u);
    std::memcpy(a->data() + 100, "hello", 5);
    a->store(102404, 1);
    EXPECT_EQ(b->load(102404), 1u);
    EXPECT_EQ(std::memcmp(b->data() + 100, "hello", 5), 0);

    struct stat st {};
    ASSERT_TRUE(statSection("Global\\A", st));
    EXPECT_EQ(st.st_size, 102412);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(a->inode(), st.st_ino);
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

TEST_F(SharedSectionTest, UsersNeverCreateAndRefuseAnotherSize) {
    std::error_code ec;
    std::string note;
    EXPECT_FALSE(SharedSection::openTrusted("Global\\B", 4, ec, note));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_NE(note.find(SharedSection::objectName("Global\\B")), std::string::npos) << note;
    struct stat st {};
    EXPECT_FALSE(statSection("Global\\B", st));

    auto a = SharedSection::create("Global\\B", 4, ec, note);
    ASSERT_TRUE(a);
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

// Puts an object under `name` as it stands in a case: made by the outsider
// or by this process, with a mode and a size.
struct Planted {
    const char* what;
    bool byOutsider;
    mode_t mode;
    off_t size;
};

int plant(const std::string& name, const Planted& p) {
    const std::string object = SharedSection::objectName(name);
    int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, p.mode);
    if (fd < 0) return 3;
    int rc = (fchmod(fd, p.mode) == 0 && ftruncate(fd, p.size) == 0) ? 0 : 4;
    close(fd);
    return rc;
}

TEST_F(SharedSectionTest, ObjectsNotMadeByTheServiceAreReplacedAndShutToOutsiders) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const Planted cases[] = {
        {"outsider's, open to all", true, 0666, 102412},
        {"outsider's, private", true, 0600, 102412},
        {"outsider's, one byte", true, 0666, 1},
        {"own, open to all", false, 0666, 102412},
        {"own, another size", false, 0660, 4},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        SharedSection::unlink("Global\\A", ec);
        const int planted = c.byOutsider ? corvan::testing::runAsOutsider([&] { return plant("Global\\A", c); })
                                         : plant("Global\\A", c);
        ASSERT_EQ(planted, 0);
        struct stat before {};
        ASSERT_TRUE(statSection("Global\\A", before));

        std::string note;
        auto a = SharedSection::create("Global\\A", 102412, ec, note);
        ASSERT_TRUE(a) << note;
        EXPECT_EQ(note.rfind("replaced " + SharedSection::objectName("Global\\A") + " (", 0), 0u) << note;
        struct stat st {};
        ASSERT_TRUE(statSection("Global\\A", st));
        EXPECT_NE(st.st_ino, before.st_ino);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_size, 102412);

        // The outsider, in no group of the instance, can neither open nor read it.
        const std::string object = SharedSection::objectName("Global\\A");
        EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                      int rw = shm_open(object.c_str(), O_RDWR, 0);
                      int ro = shm_open(object.c_str(), O_RDONLY, 0);
                      return rw < 0 && ro < 0 && errno == EACCES ? 0 : 1;
                  }),
                  0);
    }
}

TEST_F(SharedSectionTest, AnObjectTheServiceMayNotRemoveStopsItWithItsName) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    // Root's object in the sticky shared memory folder: a service running as
    // the outsider can neither use nor remove it.
    ASSERT_EQ(plant("Global\\B", {"root's", false, 0666, 102412}), 0);
    const std::string object = SharedSection::objectName("Global\\B");
    EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                  std::error_code ec;
                  std::string note;
                  auto s = SharedSection::create("Global\\B", 102412, ec, note);
                  if (s) return 1;
                  return note.rfind("cannot remove " + object + " (owner uid 0", 0) == 0 ? 0 : 2;
              }),
              0);
}

TEST_F(SharedSectionTest, UsersRefuseSectionsOfOthersAndSectionsOthersMayWrite) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(corvan::testing::runAsOutsider([] { return plant("Global\\A", {"outsider's", true, 0660, 4}); }), 0);
    ASSERT_EQ(plant("Global\\B", {"root's, open to all", false, 0666, 4}), 0);
    for (const char* name : {"Global\\A", "Global\\B"}) {
        SCOPED_TRACE(name);
        std::error_code ec;
        std::string note;
        EXPECT_FALSE(SharedSection::openTrusted(name, 4, ec, note));
        EXPECT_EQ(ec, std::make_error_code(std::errc::permission_denied));
        EXPECT_EQ(note.rfind(SharedSection::objectName(name) + " refused: ", 0), 0u) << note;
    }
}

// A directory under a section's name (which shm_unlink cannot remove) is
// moved aside whole and the service gets its section; as the outsider, who
// may not move root's directory in the sticky folder, the start fails with
// the name and what to do.
TEST_F(SharedSectionTest, ADirectoryUnderTheNameIsMovedAsideOrNamed) {
    const std::string object = SharedSection::objectName("Global\\A");
    const std::filesystem::path path = "/dev/shm" + object;
    ASSERT_TRUE(std::filesystem::create_directory(path));
    std::ofstream(path / "inside") << "x";
    if (corvan::testing::canRunAsOutsider()) {
        EXPECT_EQ(corvan::testing::runAsOutsider([&] {
                      std::error_code ec;
                      std::string note;
                      if (SharedSection::create("Global\\A", 4096, ec, note)) return 1;
                      return note.rfind("cannot remove " + object + " (a directory, owner uid 0", 0) == 0 &&
                                     note.find("; remove " + path.string() + " and start again") != std::string::npos
                                 ? 0
                                 : 2;
                  }),
                  0);
        ASSERT_EQ(::chown(path.c_str(), corvan::testing::kOutsiderUid, corvan::testing::kOutsiderGid), 0);
    }
    std::error_code ec;
    std::string note;
    auto a = SharedSection::create("Global\\A", 4096, ec, note);
    ASSERT_TRUE(a) << note;
    EXPECT_EQ(note.rfind("moved " + object + " (a directory", 0), 0u) << note;
    const auto at = note.find(" aside to ");
    ASSERT_NE(at, std::string::npos) << note;
    const std::filesystem::path moved = note.substr(at + 10);
    EXPECT_TRUE(std::filesystem::exists(moved / "inside"));
    std::filesystem::remove_all(moved);
    a->store(4092, 7);
    EXPECT_EQ(a->load(4092), 7u);
}

// Someone who puts a new object under the name each time it is cleared does
// not keep the service in a loop: create() ends either with a section of its
// own or, after a few rounds, with the reason.
TEST_F(SharedSectionTest, ANameThatKeepsReappearingEndsAfterAFewRounds) {
    const std::string object = SharedSection::objectName("Global\\B");
    std::atomic<bool> stop{false};
    std::thread recreator([&] {
        while (!stop.load()) {
            int fd = shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                fchmod(fd, 0666);
                close(fd);
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        std::error_code ec;
        std::string note;
        auto b = SharedSection::create("Global\\B", 4096, ec, note);
        if (!b) {
            EXPECT_EQ(ec, std::make_error_code(std::errc::file_exists)) << note;
            EXPECT_EQ(note.rfind(object + ": objects keep appearing under the name", 0), 0u) << note;
        } else {
            dev_t device;
            ino_t inode;
            ASSERT_TRUE(SharedSection::identify("Global\\B", device, inode));
            EXPECT_EQ(inode, b->inode()) << "the section served is the one under the name";
        }
        SharedSection::unlink("Global\\B", ec);
    }
    stop = true;
    recreator.join();
}

// With /dev/shm full, making a section fails at once with the reason, and a
// section that was made can be written to its last byte: no page is left to
// be found missing later (a SIGBUS would end this child).
TEST_F(SharedSectionTest, AFullSharedMemoryFolderIsAnErrorAtCreationNeverASigbusLater) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount of /dev/shm";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=256k,mode=1777") != 0) _exit(77);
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
        const std::string expected =
            SharedSection::objectName("Global\\B") + ": cannot allocate its memory in /dev/shm: ";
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

TEST_F(SharedSectionTest, UnlinkOfAMissingSectionIsFine) {
    std::error_code ec;
    EXPECT_TRUE(SharedSection::unlink("Global\\A", ec));
    EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace corvan::platform
