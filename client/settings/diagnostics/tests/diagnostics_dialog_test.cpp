// The diagnostics window with fake sources: rows and pictures after runs,
// the traffic tooltip, the counters kept over a wrong reply, the echoes,
// formatBytes, and a worker stopped and joined when the window goes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <cstring>
#include <map>

#include "client/settings/diagnostics/diagnostics_dialog.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::client::diagnostics {
namespace {

namespace mb = common::mailbox;

struct FakeState {
    bool driver = false;
    std::map<int32_t, MailboxReply> replies;  // missing: no reply
    std::vector<IpTraffic> counters;          // read in turn; empty: failed read
    std::map<std::string, bool> echoes;
    bool route = false;
    std::vector<std::string> echoed;
    size_t counterReads = 0;
};

class FakeSources : public DiagnosticsSources {
public:
    explicit FakeSources(FakeState& s) : s_(s) {}
    bool driverLoaded() override { return s_.driver; }
    std::optional<MailboxReply> exchange(int32_t command) override {
        auto it = s_.replies.find(command);
        if (it == s_.replies.end()) return std::nullopt;
        return it->second;
    }
    std::optional<IpTraffic> ipCounters() override {
        if (s_.counterReads >= s_.counters.size()) return std::nullopt;
        return s_.counters[s_.counterReads++];
    }
    bool echo(const std::string& host, int) override {
        s_.echoed.push_back(host);
        return s_.echoes[host];
    }
    bool defaultRoute() override { return s_.route; }

private:
    FakeState& s_;
};

MailboxReply statusReply(uint32_t at12, uint32_t at16, uint64_t at40, uint64_t at48, int32_t command = mb::IpcStatusReply) {
    mb::EngineStatus status{};
    status.tunnelInBytes = at12;
    status.tunnelOutBytes = at16;
    status.ownerInBytes = at40;
    status.ownerOutBytes = at48;
    MailboxReply reply{command, std::vector<uint8_t>(sizeof status)};
    std::memcpy(reply.payload.data(), &status, sizeof status);
    return reply;
}

void passing(FakeState& s) {
    s.driver = true;
    s.replies[mb::IpcStatusQuery] = statusReply(1000, 2000, 3221225472ull, 1025);
    s.replies[mb::IpcPing] = MailboxReply{mb::IpcPingReply, {}};
    s.counters = {{10, 9}, {20, 19}};
    s.counterReads = 0;
    s.echoes = {{"192.0.2.1", true}, {"198.51.100.1", true}};
    s.route = true;
}

class DiagnosticsTest : public ::testing::Test {
protected:
    DiagnosticsTest()
        : dialog(nullptr, std::make_unique<FakeSources>(state), DiagnosticsSettings{{"192.0.2.1", "198.51.100.1"}, 50, 100}) {}

    // One "&Refresh" with its waiting form; the form's modal loop ends when
    // the worker is done.
    void run() {
        state.counterReads = 0;
        state.echoed.clear();
        dialog.refreshButton()->click();
        EXPECT_TRUE(dialog.refreshButton()->isEnabled());
        EXPECT_EQ(dialog.waitingForm(), nullptr);
    }

    QStringList pictures() const {
        QStringList out;
        for (int row = 0; row < 6; ++row) out << dialog.picturePath(static_cast<GDlgDiagnostics::Row>(row));
        return out;
    }
    QString tooltip() const { return dialog.picture(GDlgDiagnostics::kServerRow)->toolTip(); }

    ui::testbench::ExpectQtWarnings sizeHints{QStringLiteral("propagateSizeHints")};
    FakeState state;
    GDlgDiagnostics dialog;
};

QStringList sixOf(const QString& path) {
    QStringList out;
    for (int i = 0; i < 6; ++i) out << path;
    return out;
}

const QString kOk = QStringLiteral(":/images/ok.png");
const QString kError = QStringLiteral(":/images/error.png");
const QString kUnknown = QStringLiteral(":/images/unknown.png");

TEST_F(DiagnosticsTest, FailingRunThenPassingRunThenDiagnoseResets) {
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Diagnostics Report"));
    EXPECT_EQ(pictures(), sixOf(kUnknown));
    dialog.diagDialog();
    EXPECT_EQ(tooltip(), QStringLiteral("Sent: 0b Received: 0b"));

    run();
    EXPECT_EQ(pictures(), sixOf(kError));
    EXPECT_EQ(tooltip(), QStringLiteral("Sent: 0b Received: 0b (Daily Sum: UP 0 B - Down 0 B)"));
    EXPECT_FALSE(dialog.picture(GDlgDiagnostics::kDriverRow)->pixmap(Qt::ReturnByValue).isNull());

    passing(state);
    run();
    EXPECT_EQ(pictures(), sixOf(kOk));
    EXPECT_FALSE(dialog.picture(GDlgDiagnostics::kDriverRow)->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(tooltip(), QStringLiteral("Sent: 1000b Received: 2000b (Daily Sum: UP 3.00 GB - Down 1.00 KB)"));

    dialog.diagDialog();
    EXPECT_EQ(pictures(), sixOf(kUnknown));
    EXPECT_EQ(tooltip(), QStringLiteral("Sent: 0b Received: 0b"));
}

TEST_F(DiagnosticsTest, EachByteDrivesItsOwnRow) {
    // One check failing at a time: only its row shows "error".
    struct Case {
        const char* what;
        void (*spoil)(FakeState&);
        GDlgDiagnostics::Row row;
    };
    const Case cases[] = {
        {"driver", [](FakeState& s) { s.driver = false; }, GDlgDiagnostics::kDriverRow},
        {"service", [](FakeState& s) { s.replies.erase(mb::IpcPing); }, GDlgDiagnostics::kServiceRow},
        {"counters unchanged", [](FakeState& s) { s.counters = {{10, 9}, {10, 19}}; }, GDlgDiagnostics::kAdaptersRow},
        {"counters zero", [](FakeState& s) { s.counters = {{10, 0}, {20, 19}}; }, GDlgDiagnostics::kAdaptersRow},
        {"second read fails", [](FakeState& s) { s.counters = {{10, 9}}; }, GDlgDiagnostics::kAdaptersRow},
        {"no route", [](FakeState& s) { s.route = false; }, GDlgDiagnostics::kGatewayRow},
        {"no echo", [](FakeState& s) { s.echoes.clear(); }, GDlgDiagnostics::kInternetRow},
        {"sent zero", [](FakeState& s) { s.replies[mb::IpcStatusQuery] = statusReply(0, 5000, 0, 0); },
         GDlgDiagnostics::kServerRow},
    };
    for (const Case& c : cases) {
        passing(state);
        c.spoil(state);
        run();
        QStringList expected = sixOf(kOk);
        expected[c.row] = kError;
        EXPECT_EQ(pictures(), expected) << c.what;
    }
    // The last case's counters show as they came.
    EXPECT_EQ(tooltip(), QStringLiteral("Sent: 0b Received: 5000b (Daily Sum: UP 0 B - Down 0 B)"));
}

TEST_F(DiagnosticsTest, AnotherReplyKeepsTheLastCounters) {
    passing(state);
    run();
    const QString before = tooltip();
    state.replies[mb::IpcStatusQuery] = statusReply(7, 7, 7, 7, mb::IpcPingReply);
    run();
    EXPECT_EQ(pictures()[GDlgDiagnostics::kServerRow], kError);
    EXPECT_EQ(tooltip(), before);
    state.replies.erase(mb::IpcStatusQuery);
    run();
    EXPECT_EQ(pictures()[GDlgDiagnostics::kServerRow], kError);
    EXPECT_EQ(pictures()[GDlgDiagnostics::kServiceRow], kOk);  // the ping still answers
    EXPECT_EQ(tooltip(), before);
}

TEST_F(DiagnosticsTest, SecondHostAnswersWhenTheFirstDoesNot) {
    passing(state);
    state.echoes["192.0.2.1"] = false;
    run();
    EXPECT_EQ(pictures()[GDlgDiagnostics::kInternetRow], kOk);
    EXPECT_EQ(state.echoed, (std::vector<std::string>{"192.0.2.1", "198.51.100.1"}));
    state.echoes["192.0.2.1"] = true;
    run();
    EXPECT_EQ(state.echoed, (std::vector<std::string>{"192.0.2.1"}));
}

TEST(GDlgDiagnosticsFormat, FormatBytes) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1024, "1024 B"},          {1025, "1.00 KB"},        {1048576, "1024.00 KB"},
        {1048577, "1.00 MB"}, {1073741824, "1024.00 MB"}, {3221225472ull, "3.00 GB"},
    };
    for (auto [count, text] : cases) EXPECT_EQ(GDlgDiagnostics::formatBytes(count), QString::fromLatin1(text)) << count;
}

TEST(GDlgDiagnosticsWorker, ClosingMidRunStopsAndJoinsTheWorker) {
    FakeState state;
    passing(state);
    QElapsedTimer timer;
    timer.start();
    {
        // The wait between the counter reads would last ten minutes.
        GDlgDiagnostics dialog(nullptr, std::make_unique<FakeSources>(state), DiagnosticsSettings{{"192.0.2.1"}, 600000, 100});
        dialog.startWorker();
    }
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_EQ(state.counterReads, 1u);  // stopped in the wait, before the second read
}

// An echo to a host that never answers: the fake waits out each timeout it
// is given. Closing the dialog meanwhile must not wait out the host's whole
// limit, and every echo is asked for at most one slice.
class SilentHostSources : public FakeSources {
public:
    SilentHostSources(FakeState& s, std::vector<int>& timeouts, std::atomic<bool>& echoing)
        : FakeSources(s), timeouts_(timeouts), echoing_(echoing) {}
    bool echo(const std::string&, int timeoutMs) override {
        timeouts_.push_back(timeoutMs);
        echoing_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }

private:
    std::vector<int>& timeouts_;
    std::atomic<bool>& echoing_;
};

TEST(GDlgDiagnosticsWorker, ClosingDuringALongEchoEndsWithinOneSlice) {
    FakeState state;  // counters unreadable: no traffic wait
    std::vector<int> timeouts;
    std::atomic<bool> echoing{false};
    QElapsedTimer timer;
    {
        GDlgDiagnostics dialog(nullptr, std::make_unique<SilentHostSources>(state, timeouts, echoing),
                               DiagnosticsSettings{{"192.0.2.1", "198.51.100.1"}, 0, 600000});
        dialog.startWorker();
        for (int i = 0; i < 500 && !echoing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(echoing);
        timer.start();
    }
    EXPECT_LT(timer.elapsed(), kEchoSliceMs + 4000);
    ASSERT_FALSE(timeouts.empty());
    for (int t : timeouts) EXPECT_LE(t, kEchoSliceMs);
}

}  // namespace
}  // namespace corvan::client::diagnostics
