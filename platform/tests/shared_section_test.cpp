#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "platform/shared_section.h"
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

TEST_F(SharedSectionTest, BothSidesSeeOneSectionOfTheExactSizeAndMode) {
    std::error_code ec;
    auto a = SharedSection::open("Global\\A", 102412, ec);
    ASSERT_TRUE(a) << ec.message();
    auto b = SharedSection::open("Global\\A", 102412, ec);
    ASSERT_TRUE(b) << ec.message();
    EXPECT_EQ(a->size(), 102412u);
    std::memcpy(a->data() + 100, "hello", 5);
    a->store(102404, 1);
    EXPECT_EQ(b->load(102404), 1u);
    EXPECT_EQ(std::memcmp(b->data() + 100, "hello", 5), 0);

    int fd = shm_open(a->name().c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_size, 102412);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(SharedSectionTest, RefusesAnotherSizeAndBadWords) {
    std::error_code ec;
    auto a = SharedSection::open("Global\\B", 4, ec);
    ASSERT_TRUE(a);
    EXPECT_FALSE(SharedSection::open("Global\\B", 8, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_FALSE(SharedSection::open("Global\\C", 0, ec));
    EXPECT_THROW(a->load(4), std::out_of_range);
    EXPECT_THROW(a->store(2, 1), std::out_of_range);
}

TEST_F(SharedSectionTest, AnotherProcessSeesTheWrites) {
    std::error_code ec;
    auto a = SharedSection::open("Global\\C", 4, ec);
    ASSERT_TRUE(a);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::error_code cec;
        auto c = SharedSection::open("Global\\C", 4, cec);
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

TEST_F(SharedSectionTest, UnlinkOfAMissingSectionIsFine) {
    std::error_code ec;
    EXPECT_TRUE(SharedSection::unlink("Global\\A", ec));
    EXPECT_FALSE(ec);
}

}  // namespace
}  // namespace corvan::platform
