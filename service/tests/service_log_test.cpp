#include <arpa/inet.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "service/engine/statistics.h"
#include "service/log/service_log.h"
#include "test_support.h"
#include "testsupport/other_user.h"
#include "testsupport/private_instance.h"

using namespace corvan::service;
using corvan::service::test::readFile;
using corvan::service::test::TempFolder;
using corvan::service::test::writeFile;

namespace {

void switchTo(const TempFolder& dir, const std::string& text) { writeFile(dir.path() / ServiceLog::kSwitchFile, text); }

// The numbers that lead the lines of a log file, in file order.
std::vector<long long> lineNumbers(const std::string& text) {
    std::vector<long long> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        out.push_back(std::stoll(line));
    }
    return out;
}

}  // namespace

TEST(ServiceLog, SwitchFileFirstWord) {
    struct Row {
        const char* what;
        const char* text;  // null: no switch file
        bool on;
    } rows[] = {
        {"yes in lower case", "yes", true},
        {"YES and more words", "YES x", true},
        {"leading blank lines", "\n\t  Yes\n", true},
        {"YESS", "YESS", false},
        {"no", "no", false},
        {"empty", "", false},
        {"a long first word", nullptr, false},
        {"removed", nullptr, false},
    };
    for (const auto& r : rows) {
        TempFolder dir;
        ServiceLog log(dir.path());
        if (r.text) switchTo(dir, r.text);
        if (std::string(r.what) == "a long first word") switchTo(dir, "YES" + std::string(5000, 'S'));
        log.poll();
        EXPECT_EQ(log.on(), r.on) << r.what;
    }
    // Removing the switch file turns logging off; the files stay open and the
    // numbering goes on when it comes back.
    TempFolder dir;
    ServiceLog log(dir.path());
    switchTo(dir, "YES");
    log.poll();
    log.write(0, "\na");
    std::filesystem::remove(dir.path() / ServiceLog::kSwitchFile);
    log.poll();
    EXPECT_FALSE(log.on());
    log.write(0, "\nlost");
    switchTo(dir, "YES");
    log.poll();
    log.write(0, "\nb");
    log.write(0, "\n");
    EXPECT_EQ(readFile(log.fileOf(0)), "\n0 a\n1 b\n2 ");
}

TEST(ServiceLog, LineFormatOverrunAndWorkerIndexes) {
    TempFolder dir;
    ServiceLog log(dir.path());
    log.setWorkerCount(2);
    log.write(0, "\nnothing while off");
    EXPECT_FALSE(std::filesystem::exists(log.fileOf(0)));
    switchTo(dir, "YES");
    log.poll();
    log.write(0, "\nA");
    log.write(0, "b");
    log.write(0, "\nC");
    log.write(3, "dropped: index above the workers");
    log.write(3, "\nW");
    log.write(0, "\n" + std::string(990, 'x'));
    log.write(0, std::string(9, 'y'));   // 999 characters: fits
    log.write(0, "z");                   // the buffer would overflow: written, text dropped
    log.write(0, "\nD");
    log.write(0, "\n");
    log.write(3, "\n");
    EXPECT_EQ(readFile(log.fileOf(0)), "\n0 Ab\n1 C\n3 " + std::string(990, 'x') + std::string(9, 'y') +
                                           ServiceLog::kOverrunText + "4 \n5 D\n6 ");
    EXPECT_EQ(readFile(log.fileOf(3)), "\n2 W\n7 ");
    // Switching off resets the numbering and closes the files.
    switchTo(dir, "no");
    log.poll();
    switchTo(dir, "yes");
    log.poll();
    log.write(1, "\nE");
    EXPECT_EQ(readFile(log.fileOf(1)), "\n0 ");
}

TEST(ServiceLog, FileBeyondThirtyMebibytesStartsAgainAndKeepsTheNumbering) {
    TempFolder dir;
    ServiceLog log(dir.path());
    switchTo(dir, "YES");
    log.poll();
    const std::string text = "\n" + std::string(900, 'p');
    long long lines = 0;
    uintmax_t previous = 0;
    for (;;) {
        log.write(0, text);
        ++lines;
        uintmax_t size = std::filesystem::file_size(log.fileOf(0));
        if (size < previous) break;
        previous = size;
        ASSERT_LT(lines, 100000);
    }
    EXPECT_LE(previous, ServiceLog::kMaxFileSize);
    EXPECT_GT(previous + text.size() + 16, ServiceLog::kMaxFileSize);
    log.write(0, "\nafter");
    log.write(0, "\n");
    auto numbers = lineNumbers(readFile(log.fileOf(0)));
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_EQ(numbers[0], lines);  // the numbering went on across the reset
    EXPECT_EQ(numbers[1], lines + 1);
}

// Lines from several threads into several files: every number once, and
// strictly increasing within each file.
TEST(ServiceLog, NumbersAreUniqueAcrossFilesAndThreads) {
    TempFolder dir;
    ServiceLog log(dir.path());
    log.setWorkerCount(4);
    switchTo(dir, "YES");
    log.poll();
    constexpr int kThreads = 5, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                log.write(t % 3, "\nline");  // three threads share index 0
                log.write(t % 3, " more");
            }
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 3; ++i) log.write(i, "\n");
    std::set<long long> all;
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
        auto numbers = lineNumbers(readFile(log.fileOf(i)));
        for (size_t k = 1; k < numbers.size(); ++k) EXPECT_LT(numbers[k - 1], numbers[k]) << "file " << i;
        all.insert(numbers.begin(), numbers.end());
        total += numbers.size();
    }
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(total, size_t(kThreads * kLines + 3));
    EXPECT_EQ(*all.rbegin(), static_cast<long long>(total - 1));
}

TEST(ServiceLog, OldLogsRemovedAndSymbolicLinksNotFollowed) {
    TempFolder dir;
    ServiceLog log(dir.path());
    writeFile(dir.path() / "GIPS_LOG.txt", "old");
    writeFile(dir.path() / "GIPS_LOG7.txt", "old");
    writeFile(dir.path() / "other.txt", "keep");
    log.removeOldLogs();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "GIPS_LOG.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "GIPS_LOG7.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "other.txt"));
    std::filesystem::create_symlink(dir.path() / "other.txt", log.fileOf(0));
    switchTo(dir, "YES");
    log.poll();
    log.write(0, "\nx");
    EXPECT_EQ(readFile(dir.path() / "other.txt"), "keep");
}

TEST(ServiceLog, FolderIs3770AndAnOlderOneIsMended) {
    // Missing, or left by an earlier release or by hand: 3770 after the start.
    for (int before : {-1, 02770, 0755, 0700, 03777}) {
        TempFolder dir;
        std::string error;
        auto logs = dir.path() / "logs";
        if (before >= 0) {
            ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(logs.c_str(), static_cast<mode_t>(before)), 0);
        }
        ASSERT_TRUE(ServiceLog::prepareDirectory(logs, error)) << error;
        struct stat st {};
        ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 03770u) << std::oct << before;
    }
    // A folder of another group is given the lock group (root may give any group).
    if (::geteuid() == 0) {
        const group* daemonGroup = ::getgrnam("daemon");
        if (daemonGroup == nullptr) GTEST_SKIP() << "no group daemon";
        corvan::testing::ScopedEnv lockGroup("CORVAN_LOCK_GROUP", "daemon");
        TempFolder dir;
        std::string error;
        auto logs = dir.path() / "logs";
        ASSERT_EQ(::mkdir(logs.c_str(), 02770), 0);
        ASSERT_EQ(::chown(logs.c_str(), 0, 0), 0);
        ASSERT_TRUE(ServiceLog::prepareDirectory(logs, error)) << error;
        struct stat st {};
        ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, daemonGroup->gr_gid);
        EXPECT_EQ(st.st_mode & 07777, 03770u);
    }
}

// The switch file is every member's: the start makes it when missing and
// gives one made under another umask (root's `tee`, a member's 0600) mode
// 0660; what is not a regular file of one link is left as it is, and nothing
// at the name holds the start.
TEST(ServiceLog, TheSwitchFileIsMadeAndOpenedToTheGroupAtStart) {
    ::alarm(60);  // a stall ends the program loudly
    enum class Make { Nothing, File, Fifo, Link, HardLink };
    struct Row {
        const char* what;
        Make make;
        mode_t mode;
        mode_t after;       // the mode after the start
        const char* note;   // a part of the line to log; "" for none
    } rows[] = {
        {"missing", Make::Nothing, 0, 0660, ""},
        {"made by root's tee", Make::File, 0644, 0660, "had mode 0644"},
        {"made under a member's umask", Make::File, 0600, 0660, "had mode 0600"},
        {"set-group-ID and open to all", Make::File, 02666, 0660, "had mode 2666"},
        {"as it should be", Make::File, 0660, 0660, ""},
        {"a FIFO", Make::Fifo, 0600, 0600, ""},
        {"a link to a file elsewhere", Make::Link, 0644, 0644, ""},
        {"a hard link to a file elsewhere", Make::HardLink, 0644, 0644, "has 2 links"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        TempFolder dir;
        const auto logs = dir.path() / "logs";
        ASSERT_EQ(::mkdir(logs.c_str(), 03770), 0);
        const auto file = logs / ServiceLog::kSwitchFile;
        const auto elsewhere = dir.path() / "elsewhere.txt";
        writeFile(elsewhere, "YES");
        ASSERT_EQ(::chmod(elsewhere.c_str(), r.mode), 0);
        switch (r.make) {
            case Make::Nothing: break;
            case Make::File: writeFile(file, "YES"); break;
            case Make::Fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
            case Make::Link: std::filesystem::create_symlink(elsewhere, file); break;
            case Make::HardLink: std::filesystem::create_hard_link(elsewhere, file); break;
        }
        if (r.make == Make::File) {
            ASSERT_EQ(::chmod(file.c_str(), r.mode), 0);
        }
        const std::string note = ServiceLog::prepareSwitchFile(logs, std::nullopt);
        if (*r.note == '\0') {
            EXPECT_EQ(note, "");
        } else {
            EXPECT_NE(note.find(r.note), std::string::npos) << note;
        }
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        if (r.make == Make::Link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
        }
        EXPECT_EQ(st.st_mode & 07777, r.after) << std::oct << (st.st_mode & 07777);
        if (r.make == Make::Nothing) {
            EXPECT_EQ(readFile(file), "") << "made empty: logging stays off";
        }
        if (r.make == Make::File) {
            EXPECT_EQ(readFile(file), "YES") << "the word stays";
        }
        ServiceLog log(logs);
        log.setNoteSink([](const std::string&) {});
        log.poll();
        EXPECT_EQ(log.on(), r.make == Make::File || r.make == Make::HardLink);
    }
}

// The README's own road: root switches the log on with `tee` before the
// service starts, then a member switches it off. Before the start the
// member is refused; after it the member's write goes through, and the
// file has the lock group.
TEST(ServiceLog, AMemberSwitchesOffWhatRootSwitchedOn) {
    if (!corvan::testing::canRunAsOutsider()) GTEST_SKIP() << "needs root to act as a member";
    const std::optional<gid_t> lockGid = corvan::testing::groupWithoutTheOutsider();
    if (!lockGid) GTEST_SKIP() << "no group to stand for the lock group";
    const group* g = ::getgrgid(*lockGid);
    ASSERT_NE(g, nullptr);
    corvan::testing::ScopedEnv lockGroup("CORVAN_LOCK_GROUP", g->gr_name);
    TempFolder dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const auto logs = dir.path() / "logs";
    std::string error;
    ASSERT_TRUE(ServiceLog::prepareDirectory(logs, error)) << error;
    const auto file = logs / ServiceLog::kSwitchFile;
    std::filesystem::remove(file);
    {
        const mode_t saved = ::umask(022);
        writeFile(file, "YES\n");  // as `echo YES | sudo tee` makes it
        ::umask(saved);
    }
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
    const auto memberWrites = [&] {
        return corvan::testing::runAsOutsider(
            [&] {
                const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return errno == EACCES ? 1 : 2;
                const bool ok = ::write(fd, "NO\n", 3) == 3;
                ::close(fd);
                return ok ? 0 : 3;
            },
            *lockGid);
    };
    EXPECT_EQ(memberWrites(), 1) << "root's 0644 file keeps the member out";
    ASSERT_TRUE(ServiceLog::prepareDirectory(logs, error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, *lockGid);
    EXPECT_EQ(st.st_uid, 0u) << "the owner stays";
    EXPECT_EQ(memberWrites(), 0);
    EXPECT_EQ(readFile(file), "NO\n");
}

TEST(LogFilter, Cases) {
    auto ip = [](const char* t) { return inet_addr(t); };
    LogFilter f = LogFilter::parse(
        "# a comment line LOGFILTER out 1.1.1.1 0 0 0 0\n"
        "LOGFILTER IN 10.0.0.5 0 6 0 443\n"
        "logfilter out 192.168.1.1 192.168.1.2 0 0 0\n"
        "LOGFILTER any bad.address 172.16.0.1 17 53 0\n");
    ASSERT_TRUE(f.loaded);
    EXPECT_TRUE(f.engineEvents);
    ASSERT_EQ(f.entries.size(), 3u);
    struct Row {
        const char* what;
        FilterPacket p;
        bool match;
    } rows[] = {
        {"received TCP to 443 from 10.0.0.5", {true, ip("10.0.0.5"), ip("10.9.9.9"), 6, 40000, 443}, true},
        {"the same sent", {false, ip("10.0.0.5"), ip("10.9.9.9"), 6, 40000, 443}, false},
        {"other port", {true, ip("10.0.0.5"), ip("10.9.9.9"), 6, 40000, 80}, false},
        {"UDP to 443", {true, ip("10.0.0.5"), ip("10.9.9.9"), 17, 40000, 443}, false},
        {"protocol 0: any port, sent", {false, ip("192.168.1.1"), ip("192.168.1.2"), 17, 1, 2}, true},
        {"protocol 0 but received", {true, ip("192.168.1.1"), ip("192.168.1.2"), 17, 1, 2}, false},
        {"bad source address means any", {true, ip("8.8.8.8"), ip("172.16.0.1"), 17, 53, 9999}, true},
        {"nothing matches", {true, ip("8.8.8.8"), ip("8.8.4.4"), 1, 0, 0}, false},
    };
    for (const auto& r : rows) EXPECT_EQ(f.match(r.p), r.match) << r.what;

    EXPECT_FALSE(LogFilter::parse("just_packet_events").engineEvents);
    TempFolder dir;
    LogFilter missing = LogFilter::load(dir.path() / "LogFilter.txt");
    EXPECT_FALSE(missing.loaded);
    EXPECT_FALSE(missing.match(rows[0].p));  // not loaded: nothing matches
    EXPECT_TRUE(LogFilter::parse("").loaded);
}

// The filter is loaded when logging comes on and cleared when it goes off;
// workers reading it meanwhile always see a whole snapshot.
TEST(LogFilter, SwappedWhileWorkersMatch) {
    TempFolder dir;
    ServiceLog log(dir.path());
    writeFile(dir.path() / ServiceLog::kFilterFile, "JUST_PACKET_EVENTS LOGFILTER 0 0 0 0 0 0\n");
    FilterPacket p{true, 1, 2, 6, 3, 4};
    std::atomic<bool> done{false};
    std::atomic<long> matches{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
        workers.emplace_back([&] {
            while (!done.load()) matches += log.filterMatch(p) ? 1 : 0;
        });
    for (int round = 0; round < 50; ++round) {
        switchTo(dir, round % 2 ? "no" : "yes");
        log.poll();
        if (round % 2 == 0) {
            EXPECT_TRUE(log.filterMatch(p));
            EXPECT_FALSE(log.engineEvents());
        } else {
            EXPECT_FALSE(log.filterMatch(p));
        }
    }
    done = true;
    for (auto& t : workers) t.join();
}

TEST(Statistics, EveryFifthTickAndNothingWrittenWhileOff) {
    TempFolder dir;
    ServiceLog log(dir.path());
    EngineCounters counters;
    StatisticsCounts counts;
    counts.queueLength = 3;
    counts.spiEntries = 2;
    counts.lostWireIn = 11;
    counts.lostStackIn = 12;
    counts.lostKitQueue = 13;
    counts.lostQueue = 14;
    counts.lostGate = 15;
    counts.lostSends = 16;
    StatisticsDumper dumper;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(dumper.dump(counters, counts, 4, log, nullptr, t0));
    EXPECT_TRUE(dumper.dump(counters, counts, 4, log, nullptr, t0));
    EXPECT_FALSE(std::filesystem::exists(log.fileOf(0)));  // logging off: no file
    counters.inboundBytes = 1000;  // 1000 bytes in 2 s: 4000 bit/s
    counters.outboundBytes = (1ull << 32) + 5;
    counters.packets = 9;
    switchTo(dir, "YES");
    log.poll();
    for (int i = 1; i < 5; ++i) dumper.dump(counters, counts, 4, log, nullptr, t0 + std::chrono::seconds(2));
    ASSERT_TRUE(dumper.dump(counters, counts, 4, log, nullptr, t0 + std::chrono::seconds(2)));
    const std::string& c = dumper.lastConsoleText();
    EXPECT_EQ(c.substr(0, 13), "\n2 0 __ CPU 4");
    EXPECT_NE(c.find(" \nIRate:      4000 ORate:"), std::string::npos) << c;
    EXPECT_NE(c.find("\n Queue_Len: 3      Total:9          RouteNo: 0     "), std::string::npos) << c;
    EXPECT_NE(c.find(" HOBytes: 1 LOBytes: 4294967301"), std::string::npos) << c;
    EXPECT_NE(c.find("\n SPINUM: 2     GIS: 0"), std::string::npos) << c;
    // Where packets were lost, in the order a packet meets the places, last.
    const std::string lost = "\n Lost: WireIn 11 StackIn 12 Kit 13 Queue 14 Gate 15 Sends 16";
    EXPECT_EQ(c.substr(c.size() - lost.size()), lost) << c;
    log.write(0, "\n");
    std::string file = readFile(log.fileOf(0));
    EXPECT_NE(file.find(" Stat: 2 F:0 CPU 4   IRate:      4000"), std::string::npos) << file;
    EXPECT_NE(file.find(" Total: 9          RouteNo: 0      HIBytes: 0 LIBytes: 1000"), std::string::npos) << file;
    EXPECT_NE(file.find(" Cache: 0      Lost: WireIn 11 StackIn 12 Kit 13 Queue 14 Gate 15 Sends 16"), std::string::npos)
        << file;
    // JUST_PACKET_EVENTS: the block leaves the engine log; policy numbers too.
    writeFile(dir.path() / ServiceLog::kFilterFile, "JUST_PACKET_EVENTS");
    switchTo(dir, "no");
    log.poll();
    switchTo(dir, "YES");
    log.poll();
    for (int i = 0; i < 5; ++i) dumper.dump(counters, counts, 4, log, nullptr);
    LogPolicyNo(log, 17, -1, true);
    LogPolicyNo(log, 19, 0, true);  // the worker's packet flag is clear
    log.setPacketFlag(0, true);
    LogPolicyNo(log, 18, 0, false);
    log.write(1, "\n");
    EXPECT_EQ(readFile(log.fileOf(0)), file);  // nothing more in the engine log
    EXPECT_EQ(readFile(log.fileOf(1)), " POLNO-18 M\n0 ");
}

TEST(Statistics, PacketLines) {
    TempFolder dir;
    ServiceLog log(dir.path());
    std::atomic<uint64_t> counter{0};
    PacketLineView tcp;
    tcp.received = true;
    tcp.destinationMac[4] = 0xab;
    tcp.destinationMac[5] = 0x01;
    tcp.sourceMac[4] = 0x0c;
    tcp.sourceMac[5] = 0xde;
    tcp.totalLength = 60;
    tcp.protocol = 6;
    tcp.source = inet_addr("10.0.0.5");
    tcp.destination = inet_addr("10.0.0.9");
    tcp.dontFragment = true;
    tcp.sourcePort = 40000;
    tcp.destinationPort = 443;
    LogPacketLine(log, 0, tcp, true, counter);  // logging off: nothing
    EXPECT_EQ(counter.load(), 0u);
    switchTo(dir, "YES");
    log.poll();
    LogPacketLine(log, 0, tcp, true, counter);  // packet flag clear: nothing
    log.setPacketFlag(0, true);
    struct Row {
        const char* what;
        PacketLineView p;
        bool header;
        std::string line;
    };
    PacketLineView fragment = tcp;
    fragment.received = false;
    fragment.dontFragment = false;
    fragment.fragmentOffsetBytes = 1480;
    PacketLineView icmp = tcp;
    icmp.protocol = 1;
    icmp.dontFragment = false;
    icmp.moreFragments = true;
    icmp.icmpType = 8;
    PacketLineView arp;
    arp.ipv4 = false;
    arp.otherSource = inet_addr("192.168.0.1");
    arp.otherDestination = inet_addr("192.168.0.2");
    arp.ethertype = 0x0806;
    Row rows[] = {
        {"TCP with header", tcp, true,
         "1       ab01 0cde I I  60   6   10.0.0.5        10.0.0.9         DF 0    40000 443   "},
        {"non-first fragment: offset, no ports", fragment, false,
         "60   6   10.0.0.5        10.0.0.9          N 1480            "},
        {"ICMP", icmp, true,
         "2       ab01 0cde I I  60   1   10.0.0.5        10.0.0.9         MF 0    ct=x  800   "},
        {"ARP", arp, false, "E  O   L   P  192.168.0.1     192.168.0.2     2054"},
    };
    for (const auto& r : rows) {
        LogPacketLine(log, 0, r.p, r.header, counter);
        log.write(1, "\n");
    }
    std::string file = readFile(log.fileOf(1));
    std::istringstream in(file);
    std::string line;
    std::vector<std::string> lines;
    while (lines.size() < 4 && std::getline(in, line)) {
        auto blank = line.find(' ');
        lines.push_back(lines.empty() ? line : line.substr(blank + 1));  // drop the line numbers
    }
    ASSERT_EQ(lines.size(), 4u) << file;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i], rows[i].line) << rows[i].what;
}

TEST(ServiceLog, TheLastLineIsWrittenWhenTheLogStops) {
    TempFolder dir;
    {
        ServiceLog log(dir.path());
        switchTo(dir, "YES");
        log.poll();
        log.write(0, "\nfirst");
        log.write(0, "\nlast");
    }
    EXPECT_EQ(readFile(dir.path() / "GIPS_LOG0.txt"), "\n0 first\n1 last\n");
}

// A file system that fills up: the file size limit plays the full disk (a
// write is cut short, the next one fails), in a child process so that the
// limit stays there. Lost lines leave no part behind, not even their
// numbers, and the first line written once there is room again is followed
// by the count of the lost ones. Numbers stay unique and rising; those of
// lost lines are not used again.
TEST(ServiceLog, AFullFileSystemLosesWholeLinesAndSaysHowMany) {
    TempFolder dir;
    switchTo(dir, "YES");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        {
            ServiceLog log(dir.path());
            log.poll();
            log.write(0, "\nfirst");
            log.write(0, "\nsecond");  // the file holds "\n0 first\n1 " (11 bytes)
            rlimit full{14, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(2);
            log.write(0, "\nthird");   // "second" is cut after 3 bytes: taken back
            log.write(0, "\nfourth");  // "third" does not fit either
            rlimit room{RLIM_INFINITY, RLIM_INFINITY};
            if (setrlimit(RLIMIT_FSIZE, &room) != 0) _exit(3);
            log.write(0, "\nfifth");
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(dir.path() / "GIPS_LOG0.txt"),
              "\n0 first\n4 fourth\n5 2 log lines were lost: the file system was full\n6 fifth\n");
}

// A member of the lock group can put anything under the names in the log
// folder: nothing there may hold the log thread or the writers, and what is
// not a regular file is told once, not read or written through.
TEST(ServiceLog, FifosAndLinksInTheFolderNeitherStallNorFoolTheLog) {
    TempFolder dir;
    writeFile(dir.path() / "secret.txt", "YES secret");
    std::vector<std::string> notes;
    auto watch = [&notes](ServiceLog& log) { log.setNoteSink([&notes](const std::string& l) { notes.push_back(l); }); };
    ::alarm(60);  // a stall ends the program loudly

    // The switch and the filter as FIFOs, then as links to a file that says YES.
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFOs" : "symbolic links");
        for (const char* name : {ServiceLog::kSwitchFile, ServiceLog::kFilterFile}) {
            std::filesystem::remove(dir.path() / name);
            if (fifo)
                ASSERT_EQ(::mkfifo((dir.path() / name).c_str(), 0666), 0);
            else
                std::filesystem::create_symlink(dir.path() / "secret.txt", dir.path() / name);
        }
        notes.clear();
        ServiceLog log(dir.path());
        watch(log);
        log.poll();
        log.poll();
        EXPECT_FALSE(log.on());
        ASSERT_EQ(notes.size(), 1u) << "the same switch is told once";
        EXPECT_NE(notes[0].find(ServiceLog::kSwitchFile), std::string::npos) << notes[0];
    }

    // A good switch, the filter still a link, and FIFOs for the log files.
    std::filesystem::remove(dir.path() / ServiceLog::kSwitchFile);
    switchTo(dir, "YES");
    notes.clear();
    ServiceLog log(dir.path());
    watch(log);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(::mkfifo(log.fileOf(i).c_str(), 0666), 0);
    log.poll();
    EXPECT_TRUE(log.on());
    EXPECT_FALSE(log.filter()->loaded);
    for (int i = 0; i < 3; ++i) {
        log.write(i, "\nline");
        log.write(i, "\nend");
    }
    log.flushPending();
    ::alarm(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::filesystem::is_regular_file(log.fileOf(i)));
        EXPECT_NE(readFile(log.fileOf(i)).find("line"), std::string::npos);
    }
    EXPECT_EQ(readFile(dir.path() / "secret.txt"), "YES secret");
    ASSERT_EQ(notes.size(), 4u);  // the filter, then each log file once
    EXPECT_NE(notes[0].find(ServiceLog::kFilterFile), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("GIPS_LOG0.txt was a FIFO; replaced"), std::string::npos) << notes[1];
}
