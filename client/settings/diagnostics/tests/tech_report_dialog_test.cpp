// The technical report dialog on the bench: texts, the path check and its
// box, the success box, the directory chooser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/settings/diagnostics/tech_report_dialog.h"
#include "client/ui/testbench/testbench.h"
#include "testsupport/private_instance.h"

namespace corvan::client::diagnostics {
namespace {

// Facts that answer without touching the machine.
class QuietFacts : public ReportFacts {
public:
    CpuidSource& cpuid() override { return cpu_; }
    uint64_t totalPhysicalBytes() override { return 1 << 30; }
    uint64_t virtualAddressBytes() override { return 1ull << 47; }
    ReportOs operatingSystem() override { return {"Test OS", "6.1.0", "#1", "x86_64"}; }
    std::optional<ReportFirewall> firewall() override { return ReportFirewall{}; }
    std::optional<std::vector<ReportAdapter>> adapters(int*) override { return std::vector<ReportAdapter>{}; }
    std::optional<std::vector<ReportRoute>> routes() override { return std::vector<ReportRoute>{}; }
    std::string clientProgramPath() override { return "/nonexistent/corvan-client"; }
    ReportFileStatus fileStatus(const std::string&) override { return {}; }
    std::string ctimeText(int64_t) override { return "Thu Jan 01 00:00:00 1970\n"; }
    int64_t now() override { return 0; }

private:
    RecordedCpuid cpu_;
};

GDlgTechReport::FactsFactory quiet() {
    return [] { return std::make_unique<QuietFacts>(); };
}

TEST(GDlgTechReport, TextsAndInitialPath) {
    GDlgTechReport dialog(nullptr, quiet());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Technical Report"));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_EQ(dialog.pathEdit()->text(), QDir::homePath() + QStringLiteral("/techreport.trf"));
    EXPECT_TRUE(dialog.headerText()->text().contains(QStringLiteral(" Corvan Technical Report</h4>")));
    EXPECT_EQ(dialog.generateButton()->text(), QStringLiteral("&Generate"));
    EXPECT_EQ(dialog.browseButton()->text(), QStringLiteral("&Browse..."));
}

TEST(GDlgTechReport, GenerateWritesTheReportAndSaysSo) {
    testing::TempFolder dir;
    const QString path = QString::fromStdString((dir / "report.trf").string());
    ui::testbench::ScriptedNotifier notifier;
    // The offscreen platform says so when a shown dialog's layout settles.
    ui::testbench::ExpectQtWarnings sizeHints(QStringLiteral("propagateSizeHints"));
    GDlgTechReport dialog(nullptr, quiet());
    dialog.show();
    dialog.pathEdit()->setText(path);
    dialog.generateButton()->click();
    ASSERT_EQ(notifier.messages().size(), 1);
    EXPECT_EQ(notifier.messages()[0].message.kind, ui::MessageKind::Information);
    EXPECT_EQ(notifier.messages()[0].message.title, QStringLiteral("Info"));
    EXPECT_EQ(notifier.messages()[0].message.text, QStringLiteral("Technical report successfully generated."));
    EXPECT_FALSE(dialog.isVisible());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("Technical Report\r\nTime created: "));
}

TEST(GDlgTechReport, UnwritablePathGivesTheErrorBoxAndKeepsTheOldReport) {
    testing::TempFolder dir;
    const QString missing = QString::fromStdString((dir / "missing" / "report.trf").string());
    ui::testbench::ScriptedNotifier notifier;
    // The offscreen platform says so when a shown dialog's layout settles.
    ui::testbench::ExpectQtWarnings sizeHints(QStringLiteral("propagateSizeHints"));
    GDlgTechReport dialog(nullptr, quiet());
    dialog.show();
    dialog.pathEdit()->setText(missing);
    dialog.generateButton()->click();
    ASSERT_EQ(notifier.messages().size(), 1);
    EXPECT_EQ(notifier.messages()[0].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notifier.messages()[0].message.title, QStringLiteral("Error"));
    EXPECT_EQ(notifier.messages()[0].message.text, QStringLiteral("Wrong file address or insufficient privilege"));
    EXPECT_TRUE(dialog.isVisible());

    if (::geteuid() == 0) return;  // root writes anywhere
    const std::string old = (dir / "old.trf").string();
    {
        QFile f(QString::fromStdString(old));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("previous report");
    }
    ASSERT_EQ(::chmod(old.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().string().c_str(), 0555), 0);
    dialog.pathEdit()->setText(QString::fromStdString(old));
    dialog.generateButton()->click();
    ::chmod(dir.path().string().c_str(), 0755);
    ASSERT_EQ(notifier.messages().size(), 2);
    EXPECT_EQ(notifier.messages()[1].message.title, QStringLiteral("Error"));
    QFile f(QString::fromStdString(old));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("previous report"));
}

// The path's text names the file by its UTF-8 bytes, whatever the locale;
// a text longer than a path holds is a wrong file address.
TEST(GDlgTechReport, ThePathIsTheTextsUtf8BytesAndOneTooLongIsRefused) {
    testing::TempFolder dir;
    const std::string folder = (dir / "Berichte-\xC3\xBC\xE2\x86\x92\xF0\x9F\x93\x84").string();
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/Bericht \xC3\xA4.trf";
    ui::testbench::ScriptedNotifier notifier;
    ui::testbench::ExpectQtWarnings sizeHints(QStringLiteral("propagateSizeHints"));
    GDlgTechReport dialog(nullptr, quiet());
    dialog.show();
    dialog.pathEdit()->setText(QString::fromUtf8(path.c_str()));
    dialog.generateButton()->click();
    ASSERT_EQ(notifier.messages().size(), 1);
    EXPECT_EQ(notifier.messages()[0].message.title, QStringLiteral("Info"));
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;

    dialog.show();
    dialog.pathEdit()->setText(QString::fromStdString(dir.path().string()) + QStringLiteral("/") +
                               QString(PATH_MAX, QLatin1Char('a')));
    dialog.generateButton()->click();
    ASSERT_EQ(notifier.messages().size(), 2);
    EXPECT_EQ(notifier.messages()[1].message.kind, ui::MessageKind::Critical);
    EXPECT_EQ(notifier.messages()[1].message.text, QStringLiteral("Wrong file address or insufficient privilege"));
    EXPECT_TRUE(dialog.isVisible());
}

TEST(GDlgTechReport, BrowsePicksAFolderAndCancelKeepsThePath) {
    ui::testbench::ScriptedFileChooser chooser;
    GDlgTechReport dialog(nullptr, quiet());
    const QString before = dialog.pathEdit()->text();
    chooser.answerNext(QString());
    dialog.browseButton()->click();
    EXPECT_EQ(dialog.pathEdit()->text(), before);
    chooser.answerNext(QStringLiteral("/tmp/reports"));
    dialog.browseButton()->click();
    EXPECT_EQ(dialog.pathEdit()->text(), QStringLiteral("/tmp/reports/Technical_Report.rtf"));
    ASSERT_EQ(chooser.requests().size(), 2);
    EXPECT_EQ(chooser.requests()[0].kind, ui::testbench::FileRequest::Directory);
    EXPECT_EQ(chooser.requests()[0].caption,
              QStringLiteral("Choose a destination directory for Technical report file"));
}

}  // namespace
}  // namespace corvan::client::diagnostics
