#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "testsupport/hex.h"
#include "testsupport/private_instance.h"
#include "testsupport/vector_file.h"

namespace corvan::testing {
namespace {

TEST(Hex, ReadsAndWritesBothWays) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"00", {0x00}},
        {"0fA0ff", {0x0F, 0xA0, 0xFF}},
        {"de ad\r\nBE\tef\n", {0xDE, 0xAD, 0xBE, 0xEF}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fromHex(c.text), c.bytes) << c.text;
        EXPECT_EQ(fromHex(toHex(c.bytes)), c.bytes) << c.text;
    }
    EXPECT_EQ(toHex(Bytes{0x01, 0xAB, 0xFF}), "01abff");
    for (const char* bad : {"0", "abc", "0g", "0x00", "12-34"}) EXPECT_THROW(fromHex(bad), std::invalid_argument) << bad;
    EXPECT_EQ(bytesOf("AB;"), (Bytes{0x41, 0x42, 0x3B}));
}

TEST(VectorFile, RecordsFieldsAndErrors) {
    const auto records = parseVectors(
        "# heading\n"
        "key = 0001\n"
        "in  =  aabb  \r\n"
        "\n\n"
        "# second\n"
        "key=ff\n"
        "note = a = b\n");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].line, 2u);
    EXPECT_EQ(records[0].bytes("key"), (Bytes{0x00, 0x01}));
    EXPECT_EQ(records[0].at("in"), "aabb");
    EXPECT_FALSE(records[0].has("note"));
    EXPECT_EQ(records[1].line, 7u);
    EXPECT_EQ(records[1].at("note"), "a = b");
    EXPECT_THROW((void)records[1].at("in"), std::out_of_range);
    EXPECT_THROW(parseVectors("key = 00\nkey = 01\n"), std::runtime_error);
    EXPECT_THROW(parseVectors("key 00\n"), std::runtime_error);
    EXPECT_THROW(parseVectors("= 00\n"), std::runtime_error);
    EXPECT_TRUE(parseVectors("# only a comment\n\n").empty());
}

TEST(PrivateInstance, SetsAndRestoresItsEnvironment) {
    ::setenv("CORVAN_INSTANCE", "outer", 1);
    ::unsetenv("CORVAN_DATA_DIR");
    std::filesystem::path root;
    {
        PrivateInstance a("corvan-ts");
        root = a.root();
        EXPECT_EQ(std::string(std::getenv("CORVAN_INSTANCE")), a.name());
        EXPECT_NE(a.name().find(std::to_string(::getpid())), std::string::npos);
        EXPECT_EQ(std::filesystem::path(std::getenv("CORVAN_RUNTIME_DIR")), a.runtimeDir());
        EXPECT_EQ(std::filesystem::path(std::getenv("CORVAN_DATA_DIR")), a.dataDir());
        EXPECT_EQ(std::filesystem::path(std::getenv("CORVAN_LOG_DIR")), a.logDir());
        EXPECT_TRUE(std::filesystem::is_directory(a.dataDir()));
        PrivateInstance b("corvan-ts");
        EXPECT_NE(a.name(), b.name());
        EXPECT_NE(a.root(), b.root());
    }
    EXPECT_FALSE(std::filesystem::exists(root));
    EXPECT_EQ(std::string(std::getenv("CORVAN_INSTANCE")), "outer");
    EXPECT_EQ(std::getenv("CORVAN_DATA_DIR"), nullptr);
    ::unsetenv("CORVAN_INSTANCE");

    TempFolder folder;
    const auto file = folder.write("f.hex", "01 02\n03\n");
    EXPECT_EQ(readHexFile(file), (Bytes{1, 2, 3}));
    EXPECT_THROW(readTextFile(folder / "none"), std::runtime_error);
}

}  // namespace
}  // namespace corvan::testing
