// The access rights view over rules the session's own parser and list
// produce: the filter, the count, the protocol column and the view that
// stays closed without rules.
#include "client/settings/options/access_control.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTest>
#include <array>
#include <cstring>

#include "client/core/session/auth_configurs.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::client::settings {
namespace {

using ui::testbench::ScriptedNotifier;

// One 288-byte specific-policy record as the server sends it.
struct Record {
    std::array<std::uint8_t, 4> address, mask;
    std::uint8_t protocol;
    std::int32_t first, last;
};

// Fills the session's process-wide list through its own reader.
void serverGrants(const std::vector<Record>& records) {
    std::vector<std::uint8_t> content{0, 0, 0, 0};
    for (const Record& r : records) {
        std::vector<std::uint8_t> rec(288, 0);
        std::memcpy(rec.data(), r.address.data(), 4);
        std::memcpy(rec.data() + 4, r.mask.data(), 4);
        rec[8] = r.protocol;
        std::memcpy(rec.data() + 272, &r.first, 4);
        std::memcpy(rec.data() + 276, &r.last, 4);
        content.insert(content.end(), rec.begin(), rec.end());
    }
    AuthConfigurs configurs([](const QString&, const QColor&, bool) {});
    AuthConfigurs::clearAccessRules();
    configurs.readPolicies(content);
}

QStringList column(const QTableWidget* table, int c) {
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r) out << table->item(r, c)->text();
    return out;
}

class AccessRights : public ::testing::Test {
protected:
    void TearDown() override { AuthConfigurs::clearAccessRules(); }
    // The view grows while shown, which the offscreen platform remarks on.
    ui::testbench::ExpectQtWarnings sizeHints{QStringLiteral("propagateSizeHints")};
    ScriptedNotifier notes;
};

TEST_F(AccessRights, BuiltAsLaidOut) {
    AccessControl view;
    EXPECT_EQ(view.windowTitle(), QStringLiteral("User access rights"));
    EXPECT_EQ(view.minimumSize(), QSize(400, 400));
    EXPECT_EQ(view.maximumSize(), QSize(400, 400));
    EXPECT_FALSE(view.isModal());
    EXPECT_FALSE(view.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_EQ(view.filterEdit()->placeholderText(), QStringLiteral("IP address"));
    EXPECT_FALSE(view.filterButton()->isEnabled());
    EXPECT_FALSE(view.clearButton()->isEnabled());
    ASSERT_EQ(view.table()->columnCount(), 3);
    EXPECT_EQ(view.table()->horizontalHeaderItem(0)->text(), QStringLiteral("Network IP"));
    EXPECT_EQ(view.table()->horizontalHeaderItem(2)->text(), QStringLiteral("Port"));
    EXPECT_EQ(view.table()->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(view.table()->rowCount(), 0);
    EXPECT_TRUE(view.countLabel()->text().isEmpty());

    // Only an address or a beginning of one can be typed.
    QTest::keyClicks(view.filterEdit(), QStringLiteral("10.1a.300"));
    EXPECT_EQ(view.filterEdit()->text(), QStringLiteral("10.1.30"));
    EXPECT_TRUE(view.filterButton()->isEnabled());
    view.filterEdit()->setText(QStringLiteral("   "));
    EXPECT_FALSE(view.filterButton()->isEnabled());
}

TEST_F(AccessRights, FilterKeepsNetworksStartingWithTheText) {
    serverGrants({{{10, 1, 0, 0}, {255, 255, 0, 0}, 6, 80, 80},
                  {{192, 168, 10, 1}, {255, 255, 255, 255}, 17, 1024, 2048},
                  {{10, 10, 0, 0}, {255, 255, 0, 0}, 0, 0, 0}});
    AccessControl view;
    view.accessControlDialogShow();
    ASSERT_TRUE(view.isVisible());
    EXPECT_EQ(column(view.table(), 0),
              (QStringList{"10.1.0.0/255.255.0.0", "192.168.10.1/255.255.255.255", "10.10.0.0/255.255.0.0"}));
    EXPECT_EQ(column(view.table(), 2), (QStringList{"80", "1024-2048", "0"}));
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("Policies count: 3"));
    EXPECT_EQ(view.table()->item(0, 1)->textAlignment(), int(Qt::AlignHCenter | Qt::AlignVCenter));

    QTest::keyClicks(view.filterEdit(), QStringLiteral("10.1"));
    QTest::mouseClick(view.filterButton(), Qt::LeftButton);
    EXPECT_EQ(column(view.table(), 0), (QStringList{"10.1.0.0/255.255.0.0", "10.10.0.0/255.255.0.0"}));
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("Policies count: 3")) << "all rules counted";
    EXPECT_FALSE(view.filterButton()->isEnabled());
    EXPECT_TRUE(view.clearButton()->isEnabled());

    // Rules that arrive later appear with the next refill.
    serverGrants({{{172, 16, 0, 0}, {255, 240, 0, 0}, 6, 443, 443}});
    QTest::mouseClick(view.clearButton(), Qt::LeftButton);
    EXPECT_EQ(column(view.table(), 0), QStringList{"172.16.0.0/255.240.0.0"});
    EXPECT_EQ(view.countLabel()->text(), QStringLiteral("Policies count: 1"));
    EXPECT_TRUE(view.filterEdit()->text().isEmpty());
    EXPECT_FALSE(view.clearButton()->isEnabled());
    EXPECT_FALSE(view.filterButton()->isEnabled());
    EXPECT_TRUE(notes.messages().isEmpty());
    view.hide();
}

TEST_F(AccessRights, EnterWithAnEmptyFilterShowsAll) {
    serverGrants(
        {{{10, 1, 0, 0}, {255, 255, 0, 0}, 6, 80, 80}, {{192, 168, 1, 0}, {255, 255, 255, 0}, 6, 22, 22}});
    AccessControl view;
    view.show();
    QTest::keyClick(view.filterEdit(), Qt::Key_Return);
    EXPECT_EQ(view.table()->rowCount(), 2);
    EXPECT_TRUE(view.clearButton()->isEnabled());
    EXPECT_FALSE(view.filterButton()->isEnabled());
    view.hide();
}

TEST_F(AccessRights, ProtocolColumn) {
    const struct {
        int protocol;
        const char* ports;
        const char* shown;
    } cases[] = {
        {50, "0", "ANY"}, {50, "500", "ESP"}, {6, "0", "TCP"},  {17, "0", "UDP"},  {1, "0", "ICMP"},
        {47, "0", "ANY"}, {47, "80", "47"},   {0, "80", "ANY"}, {255, "7", "RAW"}, {22, "9-10", "XNS_IDP"},
    };
    std::vector<AccessRule> rules;
    for (const auto& c : cases)
        rules.push_back(
            {QStringLiteral("10.0.0.1/255.255.255.255"), c.protocol, QString::fromLatin1(c.ports)});
    AccessControl view(nullptr, [&] { return rules; });
    view.accessControlDialogShow();
    ASSERT_EQ(view.table()->rowCount(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < view.table()->rowCount(); ++i)
        EXPECT_EQ(view.table()->item(i, 1)->text(), QString::fromLatin1(cases[i].shown))
            << cases[i].protocol << " port " << cases[i].ports;
    view.hide();
}

// Six rules of the longest texts the columns take: the view grows from its
// 400 x 400 until every cell shows whole, with no scroll bar, and stays
// fixed; a filter that hides rows does not shrink it.
TEST_F(AccessRights, TheViewGrowsToShowEveryCellWhole) {
    std::vector<AccessRule> rules;
    for (int i = 0; i < 6; ++i)
        rules.push_back({QStringLiteral("192.168.100.%1/255.255.255.255").arg(200 + i), 22,
                         QStringLiteral("10240-65535")});
    AccessControl view(nullptr, [&] { return rules; });
    view.accessControlDialogShow();
    ASSERT_TRUE(view.isVisible());
    QApplication::processEvents();
    QTableWidget* table = view.table();
    EXPECT_GE(view.width(), 400);
    EXPECT_GE(view.height(), 400);
    EXPECT_EQ(view.minimumSize(), view.maximumSize()) << "still fixed";
    EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(table->verticalScrollBar()->isVisible());
    const QFontMetrics metrics(table->font());
    for (int c = 0; c < 3; ++c) {
        EXPECT_LE(table->horizontalHeader()->sectionViewportPosition(c) + table->columnWidth(c),
                  table->viewport()->width())
            << "column " << c;
        for (int r = 0; r < table->rowCount(); ++r)
            EXPECT_LE(metrics.horizontalAdvance(table->item(r, c)->text()), table->columnWidth(c))
                << "row " << r << " column " << c;
    }
    EXPECT_LE(table->verticalHeader()->length(), table->viewport()->height());

    const QSize grown = view.size();
    view.filterEdit()->setText(QStringLiteral("192.168.100.200"));
    view.clickedFilterButton();
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(view.size(), grown);
    view.hide();
}

TEST_F(AccessRights, NoRulesOnlyWarns) {
    AuthConfigurs::clearAccessRules();
    AccessControl view;
    view.accessControlDialogShow();
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].message.kind, ui::MessageKind::Warning);
    EXPECT_EQ(notes.messages()[0].message.title, QStringLiteral("Info"));
    EXPECT_EQ(notes.messages()[0].message.text,
              QStringLiteral("You might not have permission to use organization servers."));
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(view.table()->rowCount(), 0);
}

}  // namespace
}  // namespace corvan::client::settings
