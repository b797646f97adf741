#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "client/ui/widgets/about_dialog.h"

namespace corvan::ui {
namespace {

std::unique_ptr<GDlgAbout> mainWindowsAbout() {
    return std::make_unique<GDlgAbout>(nullptr, QStringLiteral(":/Images/CorvanLogo.png"),
                                       QStringLiteral(":/Images/Corvan_about.png"),
                                       QStringLiteral("Client Version "));
}

TEST(GDlgAbout, FixedSizeTitleAndFlags) {
    auto about = mainWindowsAbout();
    EXPECT_EQ(about->windowTitle(), QStringLiteral("About"));
    EXPECT_EQ(about->size(), QSize(410, 310));
    EXPECT_EQ(about->minimumSize(), QSize(410, 310));
    EXPECT_EQ(about->maximumSize(), QSize(410, 310));
    EXPECT_TRUE(about->windowFlags() & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(about->windowFlags() & Qt::WindowContextHelpButtonHint);
}

TEST(GDlgAbout, VersionLine) {
    auto about = mainWindowsAbout();
    EXPECT_EQ(about->versionLabel()->text(), QStringLiteral("Client Version  4.7.2.3473 (Linux) "));
}

TEST(GDlgAbout, PicturesAndLayoutCells) {
    auto about = mainWindowsAbout();
    EXPECT_FALSE(about->logoLabel()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_FALSE(about->pictureLabel()->pixmap(Qt::ReturnByValue).isNull());
    auto* grid = qobject_cast<QGridLayout*>(about->layout());
    ASSERT_NE(grid, nullptr);
    struct Cell {
        QWidget* widget;
        int row, column, rowSpan, columnSpan;
    };
    const Cell cells[] = {
        {about->pictureLabel(), 0, 0, 14, 1},
        {about->logoLabel(), 1, 1, 1, 1},
        {about->versionLabel(), 4, 1, 1, 1},
        {about->buttonBox(), 13, 0, 1, 2},
    };
    for (const auto& c : cells) {
        const int index = grid->indexOf(c.widget);
        ASSERT_GE(index, 0);
        int row, column, rowSpan, columnSpan;
        grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(column, c.column);
        EXPECT_EQ(rowSpan, c.rowSpan);
        EXPECT_EQ(columnSpan, c.columnSpan);
    }
}

TEST(GDlgAbout, MissingPicturesLeaveEmptyLabels) {
    GDlgAbout about(nullptr, QStringLiteral(":/Images/no-such-logo.png"),
                    QStringLiteral(":/Images/no-such-side.png"), QStringLiteral("Client Version "));
    EXPECT_TRUE(about.logoLabel()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(about.pictureLabel()->pixmap(Qt::ReturnByValue).isNull());
}

TEST(GDlgAbout, OkAndCloseBothCloseAndItShowsAgain) {
    auto about = mainWindowsAbout();
    const QString version = about->versionLabel()->text();

    about->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(about.get()));
    QPushButton* ok = about->buttonBox()->button(QDialogButtonBox::Ok);
    ASSERT_NE(ok, nullptr);
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_FALSE(about->isVisible());

    about->show();
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(about->close());  // what the title bar's close button does
    EXPECT_FALSE(about->isVisible());

    about->show();
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->versionLabel()->text(), version);
    EXPECT_EQ(about->size(), QSize(410, 310));
    about->close();
}

}  // namespace
}  // namespace corvan::ui
