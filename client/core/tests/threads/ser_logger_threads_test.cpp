// Eight threads logging at once: every line arrives whole, none is lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/core/log/ser_logger.h"

namespace corvan::client::log {
namespace {

TEST(LoggerThreads, EightThreadsWriteWholeLines) {
    char tmpl[] = "/tmp/corvan-log-threads-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    setConsoleEcho(false);
    createLogger("unused", "1", 1 << 20, dir.string() + "/", "Threads", ".log");
    constexpr int kThreads = 8, kLines = 400;
    // Long messages, so that a split write would show.
    const std::string filler(300, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &filler] {
            for (int i = 0; i < kLines; ++i)
                writeLog("T" + std::to_string(t), std::to_string(i) + filler + "end", t % 2 ? kError : kInfor);
        });
    }
    for (auto& th : threads) th.join();
    installLogger(nullptr);
    setConsoleEcho(true);

    const std::regex line(R"(\[\d{4}-\d\d-\d\d  \d\d:\d\d:\d\d\] \[(INFOR|ERROR)\] T(\d): (\d+)\.{300}end)");
    std::map<int, int> next;  // per thread, the next number expected: order kept within a thread
    std::ifstream in(dir / "Threads.log");
    int header = 0, total = 0;
    for (std::string text; std::getline(in, text);) {
        if (header < 7) {
            ++header;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 120);
        const int t = std::stoi(m[2]);
        EXPECT_EQ(m[1], t % 2 ? "ERROR" : "INFOR");
        EXPECT_EQ(std::stoi(m[3]), next[t]++);
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvan::client::log
