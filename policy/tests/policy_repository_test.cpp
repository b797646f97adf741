#include "policy/policy_repository.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "crypto/crypto_encrypt.h"
#include "policy/policy_envelope.h"
#include "policy/tests/policy_test_util.h"

namespace corvan::policy {
namespace {

using testutil::Bytes;
using testutil::kGoldenPassword;
using testutil::TempDir;

std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

PolicyPublicStruct ordered(std::uint32_t id, std::uint16_t order) {
    PolicyPublicStruct r = testutil::fullRecord();
    r.ID = id;
    r.PolicyOrder = order;
    return r;
}

class ExportFileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir.path() / "policies.opx";
    char errorText[kErrorTextSize] = "untouched";

    int exportList(const std::vector<PolicyPublicStruct>& records, const std::filesystem::path& to) {
        Policy_File_Repository repo(kGoldenPassword);
        repo.setFileName(wide(to.string()).c_str());
        if (!repo.openFile(false, errorText)) return -1;
        return repo.savePolicies(records, errorText);
    }
    bool importList(std::vector<PolicyPublicStruct>& out, const char* password = kGoldenPassword) {
        Policy_File_Repository repo(password);
        repo.setFileName(wide(file.string()).c_str());
        if (!repo.openFile(true, errorText)) return false;
        return repo.loadPolicies(&out, errorText);
    }
};

TEST_F(ExportFileTest, EmptyListRoundTrip) {
    ASSERT_EQ(exportList({}, file), 0);
    EXPECT_EQ(testutil::readBytes(file), testutil::readHex("envelope_0.hex"));
    std::vector<PolicyPublicStruct> out;
    EXPECT_TRUE(importList(out));
    EXPECT_TRUE(out.empty());
    EXPECT_STREQ(errorText, "untouched");
}

TEST_F(ExportFileTest, ThreeRecordsComeBackSortedByOrder) {
    const std::vector<PolicyPublicStruct> records = {ordered(1, 3), ordered(2, 1), ordered(3, 2)};
    ASSERT_EQ(exportList(records, file), 0);
    const Bytes stored = testutil::readBytes(file);
    ASSERT_EQ(stored.size(), 864u);
    // Written in list order.
    EXPECT_EQ(stored, sealEnvelope(testutil::concat(records), kGoldenPassword));

    std::vector<PolicyPublicStruct> out = {ordered(99, 2)};  // the caller's list is sorted as a whole
    ASSERT_TRUE(importList(out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], records[1]);
    EXPECT_EQ(out[1].PolicyOrder, 2);
    EXPECT_EQ(out[2].PolicyOrder, 2);
    EXPECT_EQ(out[3], records[0]);
}

TEST_F(ExportFileTest, ImportsTheGoldenFiveRecordFile) {
    testutil::writeBytes(file, testutil::readHex("envelope_5.hex"));
    std::vector<PolicyPublicStruct> out;
    ASSERT_TRUE(importList(out));
    ASSERT_EQ(out.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[std::size_t(i)], testutil::numberedRecord(4 - i));
}

TEST_F(ExportFileTest, ExportReplacesAndNeverEmptiesTheTarget) {
    const Bytes old = testutil::readHex("envelope_5.hex");
    testutil::writeBytes(file, old);
    {
        // Opened for export, then abandoned: the old file stays whole.
        Policy_File_Repository repo(kGoldenPassword);
        repo.setFileName(wide(file.string()).c_str());
        ASSERT_TRUE(repo.openFile(false, errorText));
        EXPECT_EQ(testutil::readBytes(file), old);
    }
    EXPECT_EQ(testutil::readBytes(file), old);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    ASSERT_EQ(exportList({}, file), 0);
    EXPECT_EQ(testutil::readBytes(file).size(), 48u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(ExportFileTest, OpenFailureCarriesTheSystemError) {
    EXPECT_EQ(exportList({}, dir.path() / "no" / "such" / "folder.opx"), -1);
    EXPECT_EQ(std::string(errorText), "Error on open file: [" + std::to_string(ENOENT) + "]");

    std::vector<PolicyPublicStruct> out;
    file = dir.path() / "absent.opx";
    EXPECT_FALSE(importList(out));
    EXPECT_EQ(std::string(errorText), "Error on open file: [" + std::to_string(ENOENT) + "]");
}

TEST_F(ExportFileTest, FileNameIsBoundedAndTerminated) {
    Policy_File_Repository repo(kGoldenPassword);
    EXPECT_TRUE(repo.setFileName(std::u16string(499, u'a').c_str()));
    EXPECT_EQ(repo.fileName().string(), std::string(499, 'a'));
    // A path that does not end within the field is refused, never cut: the
    // cut path could name another file.
    for (std::size_t length : {500u, 700u}) {
        EXPECT_FALSE(repo.setFileName(std::u16string(length, u'a').c_str())) << length;
        EXPECT_TRUE(repo.fileName().empty()) << length;
        for (bool forRead : {true, false}) {
            std::strcpy(errorText, "untouched");
            EXPECT_FALSE(repo.openFile(forRead, errorText));
            EXPECT_EQ(std::string(errorText), "Error on open file: [" + std::to_string(ENAMETOOLONG) + "]");
        }
    }
    EXPECT_TRUE(repo.setFileName(u"/tmp/\u00e9t\u00e9.opx"));
    EXPECT_EQ(repo.fileName().string(), "/tmp/\xC3\xA9t\xC3\xA9.opx");
}

TEST_F(ExportFileTest, ImportErrorTexts) {
    const Bytes good = testutil::readHex("envelope_1.hex");
    auto withTotal = [&](std::uint32_t t) {
        Bytes b = good;
        for (int i = 0; i < 4; ++i) b[12 + std::size_t(i)] = std::uint8_t(t >> (8 * i));
        return b;
    };
    auto container = [](std::size_t plainSize) {
        crypto::CryptoEncrypt c(std::string_view{kGoldenPassword});
        Bytes out;
        c.encryptWithMagic(Bytes(plainSize, 0), out, std::span<const std::uint8_t, 8>(kEnvelopeMagic));
        for (int i = 0; i < 4; ++i) out[12 + std::size_t(i)] = std::uint8_t(out.size() >> (8 * i));
        return out;
    };
    struct Case {
        const char* what;
        Bytes content;
        const char* password;
        const char* text;
    };
    const Case cases[] = {
        {"not an envelope", Bytes(300, 'x'), kGoldenPassword, kImportNotValid},
        {"a few bytes", Bytes{'O', 'r', 'b'}, kGoldenPassword, kImportNotValid},
        {"magic only", Bytes(good.begin(), good.begin() + 8), kGoldenPassword, kImportCorruptedSize},
        {"one byte short", Bytes(good.begin(), good.end() - 1), kGoldenPassword, kImportNotValid},
        {"probe only", Bytes(good.begin(), good.begin() + 16), kGoldenPassword, kImportNotValid},
        {"stored total 8", withTotal(8), kGoldenPassword, kImportCorruptedSize},
        {"stored total 0", withTotal(0), kGoldenPassword, kImportCorruptedSize},
        {"stored total 17", withTotal(17), kGoldenPassword, kImportDecrypt},
        {"stored total 304", withTotal(304), kGoldenPassword, kImportDecrypt},
        {"stored total 2^32-1", withTotal(0xFFFFFFFFu), kGoldenPassword, kImportNotValid},
        {"other password", good, "another password", kImportDecrypt},
        {"body changed",
         [&] {
             Bytes b = good;
             b[77] ^= 1;
             return b;
         }(),
         kGoldenPassword, kImportDecrypt},
        {"container without envelope", container(0), kGoldenPassword, kImportNotValid},
    };
    for (const auto& c : cases) {
        testutil::writeBytes(file, c.content);
        std::strcpy(errorText, "untouched");
        std::vector<PolicyPublicStruct> out = {ordered(5, 5)};
        EXPECT_FALSE(importList(out, c.password)) << c.what;
        EXPECT_STREQ(errorText, c.text) << c.what;
        ASSERT_EQ(out.size(), 1u) << c.what;  // untouched on failure
    }
}

TEST_F(ExportFileTest, LenientReads) {
    // An empty file imports nothing and succeeds.
    testutil::writeBytes(file, {});
    std::vector<PolicyPublicStruct> out;
    EXPECT_TRUE(importList(out));
    EXPECT_TRUE(out.empty());

    // Bytes behind the stored total are ignored.
    Bytes longer = testutil::readHex("envelope_1.hex");
    longer.insert(longer.end(), 1000, 0xEE);
    testutil::writeBytes(file, longer);
    EXPECT_TRUE(importList(out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], testutil::fullRecord());

    // A payload that is not whole records: only the whole ones count, and
    // never more than were decrypted.
    Bytes payload = testutil::concat({ordered(1, 1), ordered(2, 2)});
    payload.resize(272 + 100);
    testutil::writeBytes(file, sealEnvelope(payload, kGoldenPassword));
    out.clear();
    EXPECT_TRUE(importList(out));
    EXPECT_EQ(out.size(), 1u);
}

TEST_F(ExportFileTest, APathThatIsNoReadableFileIsNotAnEmptyImport) {
    // A folder opens for reading on this system, but holds no policies.
    file = dir.path();
    std::vector<PolicyPublicStruct> out = {ordered(5, 5)};
    EXPECT_FALSE(importList(out));
    EXPECT_STREQ(errorText, kImportNotValid);
    EXPECT_EQ(out.size(), 1u);
}

// An export carries sealed policy keys: owner-only whatever the umask, and
// an earlier export that was open to others is replaced, not rewritten.
TEST_F(ExportFileTest, ExportFilesAreTheUsersAlone) {
    { std::ofstream(file) << "old"; }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        const mode_t old = ::umask(mask);
        const int rc = exportList({ordered(1, 1)}, file);
        ::umask(old);
        ASSERT_EQ(rc, 0);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
    }
}

TEST_F(ExportFileTest, ImportRefusesRecordsATokenWouldNotReadBack) {
    PolicyPublicStruct group = ordered(2, 2);
    group.sourceTunnelType = kEndGroup;
    PolicyPublicStruct abc = ordered(3, 3);
    abc.DestinationTunnelType = kEndHost;
    setText(abc.DestinationTunnelValue, "abc");
    ASSERT_EQ(exportList({ordered(1, 1), group, abc, ordered(4, 4)}, file), 0);

    Policy_File_Repository repo(kGoldenPassword);
    repo.setFileName(wide(file.string()).c_str());
    ASSERT_TRUE(repo.openFile(true, errorText));
    std::vector<PolicyPublicStruct> out;
    ASSERT_TRUE(repo.loadPolicies(&out, errorText));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ID, 1u);
    EXPECT_EQ(out[1].ID, 4u);
    EXPECT_EQ(std::string(errorText), std::string(kImportRefusedPrefix) + " 2 3");
    ASSERT_EQ(repo.refusedRecords().size(), 2u);
    EXPECT_NE(repo.refusedRecords()[0].find("record 2 (ID 2"), std::string::npos) << repo.refusedRecords()[0];
    EXPECT_NE(repo.refusedRecords()[0].find("source end"), std::string::npos);
    EXPECT_NE(repo.refusedRecords()[1].find("destination end \"abc\""), std::string::npos);
}

TEST(PolicyRepositoryBase, TableSlotsDoNothing) {
    Policy_File_Repository file(kGoldenPassword);
    PolicyRepository base;
    for (PolicyRepository* repo : {&base, static_cast<PolicyRepository*>(&file)}) {
        char text[kErrorTextSize] = "keep";
        std::vector<PolicyRowStruct> rows;
        std::vector<PolicySrvStruct> services;
        std::vector<PolicyAlgStruct> algorithms;
        std::vector<PolicyAdvancedStruct> advanced;
        EXPECT_EQ(repo->savePolicyRow(PolicyRowStruct{}, text), 0);
        EXPECT_FALSE(repo->loadPolicyRows(&rows, text));
        EXPECT_EQ(repo->saveService(PolicySrvStruct{}, text), 0);
        EXPECT_FALSE(repo->loadServices(&services, text));
        EXPECT_EQ(repo->saveAlgorithm(PolicyAlgStruct{}, text), 0);
        EXPECT_FALSE(repo->loadAlgorithms(&algorithms, text));
        EXPECT_EQ(repo->saveAdvanced(PolicyAdvancedStruct{}, text), 0);
        EXPECT_FALSE(repo->loadAdvanced(&advanced, text));
        EXPECT_TRUE(rows.empty() && services.empty() && algorithms.empty() && advanced.empty());
        EXPECT_STREQ(text, "keep");
    }
    std::vector<PolicyPublicStruct> out;
    char text[kErrorTextSize] = "keep";
    EXPECT_EQ(base.savePolicies({testutil::fullRecord()}, text), 0);
    EXPECT_FALSE(base.loadPolicies(&out, text));
    // The file repository without an open file exports nothing.
    EXPECT_EQ(file.savePolicies({testutil::fullRecord()}, text), 1);
}

}  // namespace
}  // namespace corvan::policy
