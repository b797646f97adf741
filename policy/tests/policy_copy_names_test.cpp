#include "policy/policy_copy_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvan::policy {
namespace {

// A list whose record i has ID i + 1 and the i-th name.
std::vector<PolicyPublicStruct> listOf(const std::vector<std::string>& names) {
    std::vector<PolicyPublicStruct> records;
    for (std::size_t i = 0; i < names.size(); ++i) {
        PolicyPublicStruct r;
        r.ID = static_cast<std::uint32_t>(i + 1);
        r.PolicyType = 3;
        r.Enablity = 1;
        setText(r.Name, names[i]);
        records.push_back(r);
    }
    return records;
}

// Copies the first record (ID 1) and names the copy the way the manager does.
TEST(PolicyCopyNamesTest, NamesForTheCopyOfTheFirstRecord) {
    const struct {
        std::vector<std::string> names;
        int count;
        std::string copyName;
    } cases[] = {
        {{"web"}, 1, "web_1"},
        {{"web", "web_1", "web_2"}, 3, "web_3"},
        {{"web", "web_2"}, 2, "web_3"},
        {{"web", "mail", "webmail"}, 2, "web_2"},
        {{"ABCDEFGHIJ"}, 1, "ABCDEF_3"},
        {{"ABCDEFGHI"}, 1, "ABCDEFG_2"},
        {{"ABCDEFGH"}, 1, "ABCDEF_2"},  // ABCDEFGH_1 is 10 bytes
        {{"ab", "abc", "abd", "abe", "abf", "abg", "abh", "abi", "abj", "ab_10"}, 10, "ab__11"},
        {{"Web", "web_1", "WEB"}, 1, "Web_1"},  // case-sensitive
        {{"web", "web_1", "web_3"}, 3, "web_4"},
        {{"w_1", "w_1_2"}, 2, "w_1_3"},
    };
    const PolicyCopyAPolicy copier;
    for (const auto& c : cases) {
        const auto records = listOf(c.names);
        PolicyPublicStruct out;
        std::string base;
        int count = 0;
        ASSERT_TRUE(copier.copyPolicy(records, 1, &out, &base, &count)) << c.names[0];
        EXPECT_EQ(out, records[0]);
        EXPECT_EQ(base, c.names[0]);
        EXPECT_EQ(count, c.count) << c.names[0];
        const std::string name = copier.uniqueName(records, base, count);
        EXPECT_EQ(name, c.copyName) << c.names[0];
        EXPECT_LT(name.size(), 10u);
        for (const auto& r : records) EXPECT_NE(textOf(r.Name), name);
    }
}

TEST(PolicyCopyNamesTest, CopyRefusesAbsentIdAndEmptyName) {
    const PolicyCopyAPolicy copier;
    auto records = listOf({"web", ""});
    PolicyPublicStruct out;
    out.ID = 77;
    std::string base = "kept";
    int count = -1;
    EXPECT_FALSE(copier.copyPolicy(records, 9, &out, &base, &count));
    EXPECT_FALSE(copier.copyPolicy(records, 2, &out, &base, &count));
    EXPECT_FALSE(copier.copyPolicy({}, 1, &out, &base, &count));
    EXPECT_EQ(out.ID, 77u);
    EXPECT_EQ(base, "kept");
    EXPECT_EQ(count, -1);
}

TEST(PolicyCopyNamesTest, CopyTakesTheFirstRecordWithTheId) {
    auto records = listOf({"one", "two"});
    records[1].ID = 1;
    const PolicyCopyAPolicy copier;
    PolicyPublicStruct out;
    std::string base;
    int count = 0;
    ASSERT_TRUE(copier.copyPolicy(records, 1, &out, &base, &count));
    EXPECT_EQ(base, "one");
    EXPECT_EQ(count, 1);
}

// A name that fills the field has no NUL: it is read as exactly 10 bytes.
TEST(PolicyCopyNamesTest, FullWidthNamesAreReadWithinTheField) {
    auto records = listOf({"ABCDEFGHIJ", "ABCDEFGHIJ"});
    const PolicyCopyAPolicy copier;
    PolicyPublicStruct out;
    std::string base;
    int count = 0;
    ASSERT_TRUE(copier.copyPolicy(records, 2, &out, &base, &count));
    EXPECT_EQ(base, "ABCDEFGHIJ");
    EXPECT_EQ(count, 2);
}

// With a counter of three digits the shortening gives back the same base
// every time; the search must end and report that it found no name.
TEST(PolicyCopyNamesTest, SearchThatCannotShrinkEndsWithoutAName) {
    const PolicyCopyAPolicy copier;
    EXPECT_EQ(copier.uniqueName({}, "ABCDEFG", 100), "");
    EXPECT_EQ(copier.uniqueName({}, "ABCDEFG", 2147483647), "");
    EXPECT_EQ(copier.uniqueName({}, "ab", 100), "ab_100");
}

TEST(PolicyCopyNamesTest, SearchSkipsEveryCarriedCandidate) {
    // Every candidate from ab_1 on is carried until ab_6.
    const auto records = listOf({"ab", "ab_1", "ab_2", "ab_3", "ab_4", "ab_5"});
    const PolicyCopyAPolicy copier;
    EXPECT_EQ(copier.uniqueName(records, "ab", 1), "ab_6");
}

}  // namespace
}  // namespace corvan::policy
