// The converter's runs as transcripts: the exact log lines in order and the
// token images afterwards, over one or two fake tokens with a fault
// injected at each step.
#include "client/settings/module_converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "client/settings/module_conversion.h"
#include "client/settings/network_records.h"
#include "client/settings/tests/fake_tokens.h"
#include "common/common_tools.h"
#include "token/tovi3/tovi3_lib.h"

namespace corvan::client::settings {
namespace {

using Space = testutil::MemoryModule::Space;
using testutil::kPin;
using testutil::version3Token;
using testutil::version4Token;

struct Line {
    std::string text;
    LogColour colour;
    friend bool operator==(const Line&, const Line&) = default;
};
void PrintTo(const Line& l, std::ostream* os) {
    *os << "{\"" << l.text << "\", "
        << "RBG"[int(l.colour)] << "}";
}
constexpr LogColour R = LogColour::Red, B = LogColour::Blue, G = LogColour::Green;

// Runs one job over a Tovi2 family (or a Tovi3 one) and keeps the lines.
struct Bench {
    std::shared_ptr<testutil::FakeFamily> tovi2 = std::make_shared<testutil::FakeFamily>(token::kKindTovi2);
    std::shared_ptr<testutil::FakeFamily> tovi3 = std::make_shared<testutil::FakeFamily>(token::kKindTovi3);
    std::vector<Line> lines;
    platform::SecureBytes accessCode = platform::SecureBytes(32, 0x5A);
    std::atomic<bool> stop{false};
    std::string pin = kPin;

    std::vector<Line> run(ConvertJob job) {
        ModuleConverter converter(
            [this](int kind) -> std::unique_ptr<token::LoginType> {
                auto family = kind == token::kKindTovi2 ? tovi2 : tovi3;
                return std::make_unique<testutil::Forward>(family);
            },
            [this](const std::string& text, LogColour colour) {
                lines.push_back({text, colour});
            },
            accessCode);
        converter.run(job, platform::SecretString(pin), stop);
        return lines;
    }
};

const std::vector<Line> kConverted3To4 = {
    {"----------Converting module 3-->4 start----------", B},
    {"Open device OK.", B},
    {"User login OK.", B},
    {"Read user memory OK.", B},
    {"Write zone info OK.", B},
    {"Write server info OK.", B},
    {"Module was converted successfully.", G},
};

std::vector<Line> firstLines(std::size_t n, const std::vector<Line>& all) {
    return std::vector<Line>(all.begin(), all.begin() + std::ptrdiff_t(n));
}
std::vector<Line> plus(std::vector<Line> a, const std::vector<Line>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ModuleConverter, ThreeToFourTranscriptAndImages) {
    Bench bench;
    auto token = version3Token();
    bench.tovi2->tokens = {token};
    EXPECT_EQ(bench.run(ConvertJob::ThreeToFour), kConverted3To4);

    // The images the steps left.
    const auto& zones = token->area(Space::Free, token::kMemZoneTable);
    ASSERT_EQ(zones.size(), 224u);
    const ZoneEntry zone2(zones.data() + 32);
    EXPECT_EQ(zone2.number(), 2);
    EXPECT_EQ(zone2.nameText(), "Corvan Zone2");
    EXPECT_EQ(zone2.userId(), 300);
    EXPECT_EQ(zone2.flags(), ZoneEntry::kFlagActive | ZoneEntry::kFlagRandomOrder);
    const auto& servers = token->area(Space::User, token::kMemServerTable);
    ServerEntry first;
    std::memcpy(first.bytes.data(), servers.data(), 20);
    EXPECT_EQ(common::dottedQuadText(first.address()), "10.0.0.1");
    EXPECT_EQ(first.zone(), 2);
    EXPECT_EQ(first.serverPort(), 792);
    common::EngineConfig expected;
    expected.setPort(4500);
    expected.setU32At(84, 0x0A080000u);
    expected.setU32At(88, 0xFFFF0000u);
    const auto& config = token->area(Space::Free, token::kMemEngineConfig);
    EXPECT_EQ(std::vector<std::uint8_t>(config.begin(), config.begin() + 192),
              std::vector<std::uint8_t>(expected.data(), expected.data() + 192));
    const std::vector<std::uint8_t> g4 = {'G', '4', 0, 0};
    EXPECT_EQ(token->area(Space::Keyed, token::kMemVersionMark), g4);
    EXPECT_EQ(token->area(Space::User, token::kMemSettingsLock), std::vector<std::uint8_t>{0});
    const std::vector<std::string> order = {"0 WriteFree 3841", "0 Write 1300", "0 WriteFree 4096",
                                            "0 WriteWithKey 1812", "0 Write 1816"};
    EXPECT_EQ(bench.tovi2->writes, order);
}

TEST(ModuleConverter, ThreeToFourStopsAtEachFailure) {
    struct Case {
        const char* fault;  // "" with a special set-up below
        int code;
        std::vector<Line> tail;   // after the lines of the steps before
        std::size_t stepsBefore;  // lines of kConverted3To4 before the tail
        std::size_t writes;
    };
    const Case cases[] = {
        {"Open", 1, {{"Open device failed.", R}}, 1, 0},
        {"ReadWithKey 1812", 7, {{"Get Module Version Error.", R}}, 3, 0},
        {"Read 1300", 7, {{"Read user memory failed.", R}}, 3, 0},
        {"WriteFree 3841", 7, {{"Write zone info failed.", R}}, 4, 0},
        {"Write 1300", 7, {{"Write server info failed.", R}}, 5, 1},
        {"ReadFree 4096", 7, {{"Read module setting failed ", R}}, 6, 2},
        {"WriteFree 4096", 7, {{"Write module setting failed ", R}}, 6, 2},
        {"WriteWithKey 1812", 7, {{"Set Module Version Error.", R}}, 6, 3},
        {"Write 1816",
         0x6A82,
         {{"Remove lock module failed.[27266]", R}, {"Module was converted successfully.", G}},
         6,
         4},
    };
    for (const Case& c : cases) {
        Bench bench;
        bench.tovi2->tokens = {version3Token(), version3Token()};
        bench.tovi2->faults[c.fault] = c.code;
        const auto lines = bench.run(ConvertJob::ThreeToFour);
        std::vector<Line> expected = plus(firstLines(c.stepsBefore, kConverted3To4), c.tail);
        // Only the lock byte's failure lets the run go on to the next token
        // (which fails the same way; the start line is not repeated).
        if (std::string(c.fault) == "Write 1816") {
            const std::vector<Line> again(kConverted3To4.begin() + 1, kConverted3To4.begin() + 6);
            expected = plus(plus(expected, again), c.tail);
        }
        EXPECT_EQ(lines, expected) << c.fault;
        std::size_t firstTokenWrites = 0;
        for (const auto& w : bench.tovi2->writes) firstTokenWrites += w[0] == '0';
        EXPECT_EQ(firstTokenWrites, c.writes) << c.fault;
    }
}

TEST(ModuleConverter, ThreeToFourRefusals) {
    const std::vector<Line> opened = firstLines(3, kConverted3To4);
    {
        Bench bench;
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  (std::vector<Line>{kConverted3To4[0],
                                     {"Module not found. Please connect module and try again.", R}}));
    }
    {
        Bench bench;
        bench.tovi2->tokens = {version4Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(opened, {{"The module is  Corvan client version 4.", R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
    {
        Bench bench;
        auto empty = version3Token();
        const ServerTableV3Bytes nothing = emptyServerTableV3();
        empty->put(Space::User, token::kMemServerTable, nothing.data(), nothing.size());
        bench.tovi2->tokens = {empty};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(firstLines(4, kConverted3To4),
                       {{"The module is not suitable to be converted to Corvan Client v4.", R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
    {
        Bench bench;
        bench.pin = "4321";
        bench.tovi2->tokens = {version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(firstLines(2, kConverted3To4),
                       {{"The entered PIN is incorrect.", R}, {"Repeated failure may lock the token.", R}}));
    }
    {
        Bench bench;
        bench.accessCode.clear();
        bench.tovi2->tokens = {version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(opened, {{ModuleConverter::kNoAccessCodeText, R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
}

TEST(ModuleConverter, TokensInTurnAndAStopBetweenThem) {
    {
        Bench bench;
        bench.tovi2->tokens = {version3Token(), version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour),
                  plus(kConverted3To4, std::vector<Line>(kConverted3To4.begin() + 1, kConverted3To4.end())));
        EXPECT_EQ(bench.tovi2->opened, (std::vector<int>{0, 1}));
    }
    {
        // A stop asked while the first token converts lets it finish and
        // touches no other.
        Bench bench;
        bench.tovi2->tokens = {version3Token(), version3Token()};
        bench.tovi2->onOpen = [&] { bench.stop = true; };
        EXPECT_EQ(bench.run(ConvertJob::ThreeToFour), kConverted3To4);
        EXPECT_EQ(bench.tovi2->opened, std::vector<int>{0});
        EXPECT_EQ(bench.tovi2->writes.size(), 5u);
    }
}

TEST(ModuleConverter, FourToThree) {
    const std::vector<Line> converted = {
        {"----------Converting module 4-->3 start----------", B},
        {"Open device OK.", B},
        {"User login OK.", B},
        {"Read zone info OK.", B},
        {"Read server info OK.", B},
        {"Write user memory OK.", B},
        {"Module was converted successfully.", G},
    };
    {
        Bench bench;
        auto token = version4Token();
        bench.tovi2->tokens = {token};
        EXPECT_EQ(bench.run(ConvertJob::FourToThree), converted);
        EXPECT_EQ(token->area(Space::Keyed, token::kMemVersionMark), std::vector<std::uint8_t>(4, 0));
        const auto& table = token->area(Space::User, token::kMemServerTable);
        ASSERT_EQ(table.size(), 512u);
        ServerEntryV3 first;
        std::memcpy(first.bytes.data(), table.data(), 32);
        EXPECT_EQ(first.addressText(), "10.0.0.9");
        EXPECT_EQ(first.userId(), 300);
        EXPECT_EQ(first.flags(), 0x10 | ServerEntryV3::kFlagTableOrder);
        const std::vector<std::string> order = {"0 WriteWithKey 1812", "0 Write 1300"};
        EXPECT_EQ(bench.tovi2->writes, order);
    }
    {
        // Both tables are read before the mark is cleared: a failed read or
        // mark write leaves the module marked and its tables as they were.
        const struct {
            const char* fault;
            std::vector<Line> lines;
        } cases[] = {
            {"ReadFree 3841", plus(firstLines(3, converted), {{"Read zone info failed.", R}})},
            {"Read 1300", plus(firstLines(4, converted), {{"Read server info failed.", R}})},
            {"WriteWithKey 1812", plus(firstLines(5, converted), {{"Set Module Version Error.", R}})},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.fault);
            Bench bench;
            auto token = version4Token();
            const std::vector<std::uint8_t> mark = token->area(Space::Keyed, token::kMemVersionMark);
            const std::vector<std::uint8_t> servers = token->area(Space::User, token::kMemServerTable);
            ASSERT_EQ(std::string(mark.begin(), mark.begin() + 2), "G4");
            bench.tovi2->tokens = {token};
            bench.tovi2->faults[c.fault] = 7;
            EXPECT_EQ(bench.run(ConvertJob::FourToThree), c.lines);
            EXPECT_EQ(token->area(Space::Keyed, token::kMemVersionMark), mark);
            EXPECT_EQ(token->area(Space::User, token::kMemServerTable), servers);
        }
    }
    {
        Bench bench;
        bench.tovi2->tokens = {version3Token()};
        EXPECT_EQ(bench.run(ConvertJob::FourToThree),
                  plus(firstLines(3, converted), {{"The Module is not Corvan Client version 4.", R}}));
        EXPECT_TRUE(bench.tovi2->writes.empty());
    }
    {
        // No Tovi2 token: the Tovi3 family is tried, and refused.
        Bench bench;
        bench.tovi3->tokens = {version4Token()};
        EXPECT_EQ(
            bench.run(ConvertJob::FourToThree),
            plus(firstLines(2, converted), {{"Convert Corvan module version 4 to 3 is not supported.", R}}));
        EXPECT_TRUE(bench.tovi3->writes.empty());
    }
}

TEST(ModuleConverter, TokenNotifications) {
    {
        Bench bench;
        bench.tovi2->tokens = {version3Token()};
        auto& family = *bench.tovi2;
        family.onOpen = [&] {
            ASSERT_NE(family.notify, nullptr);
            family.notify(1, family.notifyContext);  // an arrival says nothing
            family.notify(0, family.notifyContext);
        };
        const auto lines = bench.run(ConvertJob::ThreeToFour);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], (Line{"Module was detached.", B}));
        EXPECT_EQ(lines[2], (Line{"Open device OK.", B}));
        EXPECT_EQ(bench.tovi3->attach, nullptr);  // Tovi3 is not tried while Tovi2 tokens are there
    }
    {
        Bench bench;
        bench.tovi3->tokens = {version4Token()};
        auto& family = *bench.tovi3;
        std::vector<std::uint8_t> remembered;
        family.onOpen = [&] {
            ASSERT_NE(family.attach, nullptr);
            ASSERT_NE(family.detach, nullptr);
            const auto record = [&](std::uint32_t slot) {
                return token::Tovi3CallbackRecord{slot,
                                                  reinterpret_cast<std::uintptr_t>(family.deviceContext)};
            };
            for (auto [attached, slot] : {std::pair{true, 3u}, {true, 5u}, {false, 5u}, {false, 3u}}) {
                auto r = record(slot);
                (attached ? family.attach : family.detach)(&r);
                remembered.push_back(rememberedTovi3Token());
            }
        };
        const auto lines = bench.run(ConvertJob::FourToThree);
        const std::vector<Line> expected = {{"----------Converting module 4-->3 start----------", B},
                                            {"Module was attached.", B},
                                            {"Module was attached.", B},
                                            {"Module was detached.", B},
                                            {"Open device OK.", B},
                                            {"Convert Corvan module version 4 to 3 is not supported.", R}};
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(remembered, (std::vector<std::uint8_t>{3, 3, 3, 'd'}));
    }
}

TEST(ModuleConverter, JobTexts) {
    EXPECT_EQ(convertJobOf("3TO4"), ConvertJob::ThreeToFour);
    EXPECT_EQ(convertJobOf("4TO3"), ConvertJob::FourToThree);
    EXPECT_FALSE(convertJobOf("3to4"));
}

}  // namespace
}  // namespace corvan::client::settings
