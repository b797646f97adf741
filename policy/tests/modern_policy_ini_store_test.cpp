#include "policy/modern_policy_ini_store.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "policy/policy_envelope.h"
#include "policy/tests/policy_test_util.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

namespace corvan::policy {
namespace {

using testutil::Bytes;
using testutil::kGoldenPassword;
using testutil::TempDir;

std::string asText(std::span<const std::uint8_t> b) {
    return std::string(b.begin(), b.end());
}

// The ini text inside a sealed file.
std::string openedText(const std::filesystem::path& file) {
    const Bytes sealed = testutil::readBytes(file);
    const OpenedEnvelope opened = openEnvelope(sealed, kGoldenPassword);
    EXPECT_TRUE(opened.ok());
    return asText(opened.payloadArea());
}

// What a record reads back as: flags become 0 or 1.
PolicyPublicStruct asReadBack(PolicyPublicStruct r) {
    for (std::uint8_t* flag : {&r.AllowNat, &r.AllowPackets, &r.Compression, &r.Enablity})
        *flag = *flag ? 1 : 0;
    return r;
}

PolicyPublicStruct withId(std::uint32_t id, const char* name) {
    PolicyPublicStruct r = testutil::fullRecord();
    r.ID = id;
    setText(r.Name, name);
    return r;
}

class IniStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    ModernPolicyIniStore store{dir.path(), kGoldenPassword};
    std::filesystem::path file() const { return dir.path() / "ModernPolicy.ini"; }

    void writeFile(const Bytes& b) const { testutil::writeBytes(file(), b); }
    std::vector<PolicyPublicStruct> readFresh() const {
        ModernPolicyIniStore reader(dir.path(), kGoldenPassword);
        return reader.readAll();
    }
};

struct GoldenIni {
    const char* file;
    std::vector<PolicyPublicStruct> records;
};

TEST_F(IniStoreTest, SealedTextMatchesGoldenByteForByte) {
    const GoldenIni cases[] = {
        {"ini_zero.ini", {PolicyPublicStruct()}},
        {"ini_full.ini", {testutil::fullRecord()}},
        {"ini_zero_full.ini", {PolicyPublicStruct(), testutil::fullRecord()}},
    };
    for (const auto& c : cases) {
        store.reset();
        for (const auto& r : c.records) ASSERT_TRUE(store.writePolicy(r));
        ASSERT_TRUE(store.encryptToProgramFolder()) << c.file;
        const std::string golden = testutil::readRaw(testutil::dataPath(c.file));
        EXPECT_EQ(openedText(file()), golden) << c.file;
        EXPECT_EQ(store.documentText(), golden) << c.file;  // the document keeps its sections
    }
}

TEST_F(IniStoreTest, ReadsAFileSealedElsewhere) {
    writeFile(testutil::readHex("modern_policy_zero_full.hex"));
    const auto records = store.readAll();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], PolicyPublicStruct());
    EXPECT_EQ(records[1], asReadBack(testutil::fullRecord()));
}

TEST_F(IniStoreTest, SectionsComeBackInFileOrder) {
    // Neither numeric nor alphabetical order.
    for (std::uint32_t id : {10u, 9u, 4000000000u}) ASSERT_TRUE(store.writePolicy(withId(id, "p")));
    ASSERT_TRUE(store.encryptToProgramFolder());
    const auto records = readFresh();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].ID, 10u);
    EXPECT_EQ(records[1].ID, 9u);
    EXPECT_EQ(records[2].ID, 4000000000u);
    EXPECT_EQ(records[2], asReadBack(withId(4000000000u, "p")));
}

TEST_F(IniStoreTest, SameIdTwiceKeepsOneSectionWithTheLaterValues) {
    ASSERT_TRUE(store.writePolicy(withId(7, "first")));
    ASSERT_TRUE(store.writePolicy(withId(8, "other")));
    ASSERT_TRUE(store.writePolicy(withId(7, "second")));
    ASSERT_TRUE(store.encryptToProgramFolder());
    const auto records = readFresh();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].ID, 7u);
    EXPECT_EQ(textOf(records[0].Name), "second");
    EXPECT_EQ(records[1].ID, 8u);
}

TEST_F(IniStoreTest, ReadPolicyFromTheDocument) {
    ASSERT_TRUE(store.writePolicy(testutil::fullRecord()));
    EXPECT_EQ(store.readPolicy(3000000001u), asReadBack(testutil::fullRecord()));
    EXPECT_EQ(store.readPolicy(5), PolicyPublicStruct());  // no such section: all keys missing
}

TEST_F(IniStoreTest, EmptyWriteLeavesNoFile) {
    ASSERT_TRUE(store.writePolicy(testutil::fullRecord()));
    ASSERT_TRUE(store.encryptToProgramFolder());
    ASSERT_TRUE(std::filesystem::exists(file()));

    ModernPolicyIniStore service(dir.path(), kGoldenPassword);
    service.reset();  // the document only: a reader still finds the old policies
    EXPECT_EQ(readFresh().size(), 1u);
    EXPECT_FALSE(service.encryptToProgramFolder());  // only the signature: too short to seal
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(readFresh().empty());
}

TEST_F(IniStoreTest, ReplacesTheFileWholeAndReadable) {
    corvan::testing::ScopedEnv noGroup("CORVAN_LOCK_GROUP", nullptr);
    ASSERT_TRUE(store.writePolicy(withId(1, "one")));
    ASSERT_TRUE(store.encryptToProgramFolder());
    ModernPolicyIniStore second(dir.path(), kGoldenPassword);
    ASSERT_TRUE(second.writePolicy(withId(2, "two")));
    ASSERT_TRUE(second.encryptToProgramFolder());

    const auto records = readFresh();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ID, 2u);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the owner and its group, nobody else";
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The file holds tunnel keys: from its first byte an account outside the
// lock group cannot open it, even in a folder it may pass through, and a
// member (a client) reads it.
TEST_F(IniStoreTest, AnOutsiderCannotOpenTheFileAMemberReadsIt) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a second user";
    const group* members = ::getgrnam("users");
    if (members == nullptr) GTEST_SKIP() << "no group \"users\" to stand for the lock group";
    const gid_t gid = members->gr_gid;
    corvan::testing::ScopedEnv lockGroup("CORVAN_LOCK_GROUP", "users");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_TRUE(store.writePolicy(withId(1, "one")));
    ASSERT_TRUE(store.encryptToProgramFolder());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, gid);
    const std::string path = file().string();
    auto records = [&path] {
        ModernPolicyIniStore reader(std::filesystem::path(path).parent_path(), kGoldenPassword);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd < 0 ? 0 : 10 + static_cast<int>(reader.readAll().size());
    };
    EXPECT_EQ(corvan::testing::runAsOutsider(records), 0);
    EXPECT_EQ(corvan::testing::runAsOutsider(records, gid), 11);
}

TEST_F(IniStoreTest, FailedWriteIsReported) {
    ModernPolicyIniStore nowhere(dir.path() / "missing" / "folder", kGoldenPassword);
    ASSERT_TRUE(nowhere.writePolicy(testutil::fullRecord()));
    EXPECT_FALSE(nowhere.encryptToProgramFolder());
}

TEST_F(IniStoreTest, LineBreaksInTextsAreRefused) {
    ASSERT_TRUE(store.writePolicy(withId(1, "one")));
    const std::string before = store.documentText();
    for (const char* text : {"a\r\n[9]", "x\nID = 5", "cr\r"}) {
        PolicyPublicStruct r = withId(2, "two");
        setText(r.EncryptionKey, text);
        EXPECT_FALSE(store.writePolicy(r)) << text;
        PolicyPublicStruct n = withId(3, "ok");
        setText(n.Name, text);
        EXPECT_FALSE(store.writePolicy(n)) << text;
    }
    EXPECT_EQ(store.documentText(), before);
}

TEST_F(IniStoreTest, UnusableFilesReadAsEmpty) {
    const Bytes good = [&] {
        ModernPolicyIniStore w(dir.path(), kGoldenPassword);
        EXPECT_TRUE(w.writePolicy(testutil::fullRecord()));
        EXPECT_TRUE(w.encryptToProgramFolder());
        return testutil::readBytes(file());
    }();
    ASSERT_EQ(readFresh().size(), 1u);

    auto sealedText = [](const std::string& text, const char* password = kGoldenPassword) {
        return sealEnvelope(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
            password);
    };
    auto setTotal = [](Bytes& b, std::uint32_t t) {
        for (int i = 0; i < 4; ++i) b[12 + i] = std::uint8_t(t >> (8 * i));
    };
    struct Case {
        const char* what;
        std::function<Bytes()> make;
    };
    const Case cases[] = {
        {"empty file", [] { return Bytes{}; }},
        {"15 bytes", [&] { return Bytes(good.begin(), good.begin() + 15); }},
        {"wrong magic",
         [&] {
             Bytes b = good;
             b[0] = 'X';
             return b;
         }},
        {"total 16",
         [&] {
             Bytes b = good;
             setTotal(b, 16);
             return b;
         }},
        {"total beyond the file",
         [&] {
             Bytes b = good;
             setTotal(b, std::uint32_t(b.size() + 16));
             return b;
         }},
        {"cut short", [&] { return Bytes(good.begin(), good.end() - 16); }},
        {"other password",
         [&] { return sealedText(testutil::readRaw(testutil::dataPath("ini_full.ini")), "other"); }},
        {"corrupted body",
         [&] {
             Bytes b = good;
             b[200] ^= 4;
             return b;
         }},
        {"empty payload", [&] { return sealedText(""); }},
        {"section name not a number", [&] { return sealedText("[abc]\r\nID = 1\r\n"); }},
        {"number out of range", [&] { return sealedText("[1]\r\nID = 4294967296\r\n"); }},
        {"signed field out of range", [&] { return sealedText("[1]\r\nApplyTime = 2147483648\r\n"); }},
        {"algorithm above the signed range",
         [&] { return sealedText("[1]\r\nEncryptionAlgorithm = 3000000000\r\n"); }},
        {"number without digits", [&] { return sealedText("[1]\r\nTunnelID = x\r\n"); }},
        {"second section bad", [&] { return sealedText("[1]\r\nID = 1\r\n[2]\r\nNatIP = -\r\n"); }},
    };
    for (const auto& c : cases) {
        writeFile(c.make());
        EXPECT_TRUE(readFresh().empty()) << c.what;
    }

    Bytes longer = good;  // bytes behind the stored total are ignored
    longer.insert(longer.end(), 100, 0xAB);
    writeFile(longer);
    EXPECT_EQ(readFresh().size(), 1u);

    std::filesystem::remove(file());
    EXPECT_TRUE(readFresh().empty());
}

TEST(IniStoreParse, ValuesAsTheParserReadsThem) {
    const std::string text =
        "\xEF\xBB\xBF[4294967295]\r\n"
        "ID = 4294967295\r\n"
        "Name =   spaced out   \r\n"
        "ApplyTime = -1\r\n"
        "PolicyType = 65538\r\n"
        "Enablity = true\r\n"
        "AllowNat = True\r\n"
        "AllowPackets = TRUE\r\n"
        "SourcePrt = 0123456789ABCDEF\r\n"
        "NatIP = -1\r\n"
        "TunnelID =  +996xyz\r\n"
        "EncryptionAlgorithm = -2\r\n"
        "integritykey = case of keys does not matter\r\n";
    std::vector<PolicyPublicStruct> out;
    ASSERT_TRUE(ModernPolicyIniStore::parseText(text, out));
    ASSERT_EQ(out.size(), 1u);
    const PolicyPublicStruct& r = out[0];
    EXPECT_EQ(r.ID, 4294967295u);
    EXPECT_EQ(std::string(r.Name, 10), "spaced out");  // blanks at the ends dropped, fills the field
    EXPECT_EQ(r.ApplyTime, 0xFFFF);
    EXPECT_EQ(r.PolicyType, 2);  // low 16 bits
    EXPECT_EQ(r.Enablity, 0);    // only "True" is true
    EXPECT_EQ(r.AllowNat, 1);
    EXPECT_EQ(r.AllowPackets, 0);
    EXPECT_EQ(std::string(r.SourcePrt, 11), "0123456789A");  // cut to the field
    EXPECT_EQ(r.NatIP, 0xFFFFFFFFu);
    EXPECT_EQ(r.TunnelID, 996u);
    EXPECT_EQ(r.EncryptionAlgorithm, 0xFFFFFFFEu);
    EXPECT_EQ(textOf(r.integrityKey), "case of keys does not matter");
    EXPECT_EQ(r.VirtualIPValue, 0u);  // missing key

    // The record's ID comes from its key, not from the section name.
    ASSERT_TRUE(ModernPolicyIniStore::parseText("[12]\r\nID = 13\r\n", out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ID, 13u);
}


// The store's own folder is the data folder, whatever the program folder is.
TEST(IniStoreFolder, IsTheDataFolderNotTheProgramFolder) {
    corvan::testing::ScopedEnv data("CORVAN_DATA_DIR", "/srv/state1");
    corvan::testing::ScopedEnv program("CORVAN_PROGRAM_DIR", "/usr/local/bin");
    EXPECT_EQ(ModernPolicyIniStore::stateFolder(), "/srv/state1");
}

// A file an earlier version kept beside the programs moves to the data
// folder once, bytes unchanged, with one line; it never replaces the file
// in use, and a link or another account's file is not read.
TEST(IniStoreFolder, EarlierFileMovesOnce) {
    TempDir root;
    const auto program = root.path() / "bin";
    const auto state = root.path() / "state";
    std::filesystem::create_directories(program);
    Bytes sealed(300);
    for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(i * 7);
    testutil::writeBytes(program / "ModernPolicy.ini", sealed);

    const std::string line = ModernPolicyIniStore::moveFromProgramFolder(program, state);
    EXPECT_EQ(line, "ModernPolicy.ini moved from " + program.string() + " to " + state.string());
    EXPECT_FALSE(std::filesystem::exists(program / "ModernPolicy.ini"));
    EXPECT_EQ(testutil::readBytes(state / "ModernPolicy.ini"), sealed);
    EXPECT_EQ(ModernPolicyIniStore::moveFromProgramFolder(program, state), "");

    // Both there: the data folder's stays, the old one is left alone.
    testutil::writeBytes(program / "ModernPolicy.ini", Bytes{1, 2, 3});
    EXPECT_NE(ModernPolicyIniStore::moveFromProgramFolder(program, state).find("left where it is"), std::string::npos);
    EXPECT_EQ(testutil::readBytes(state / "ModernPolicy.ini"), sealed);
    EXPECT_TRUE(std::filesystem::exists(program / "ModernPolicy.ini"));

    // A link in the program folder is not followed.
    std::filesystem::remove(program / "ModernPolicy.ini");
    std::filesystem::remove(state / "ModernPolicy.ini");
    testutil::writeBytes(root.path() / "secret", Bytes{9, 9});
    std::filesystem::create_symlink(root.path() / "secret", program / "ModernPolicy.ini");
    EXPECT_NE(ModernPolicyIniStore::moveFromProgramFolder(program, state).find("not read"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(state / "ModernPolicy.ini"));
}

}  // namespace
}  // namespace corvan::policy
