// The picture pop-up on a real (offscreen, software-rendered) Qt Quick view:
// its size, clicks, hover tooltips, and the model under it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVector>
#include <algorithm>
#include <memory>

#include "client/policy_editor/popup/popup_holder.h"
#include "client/policy_editor/popup/popup_menu_model.h"
#include "client/policy_editor/popup/popup_window.h"
#include "client/policy_editor/tests/popup_clicks.h"

namespace corvan::policy_editor {
namespace {

struct Report {
    QString id, address;
};

using testing::collect;

// The pop-up in a shown dialog-sized parent, filled with entries 10, 20, ...
class PopupTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent_ = std::make_unique<QWidget>();
        parent_->resize(500, 300);
        parent_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));
        popup_ = new PopUpWindow(parent_.get());
        QObject::connect(popup_, &PopUpWindow::setPopupIndexAddress,
                         [this](const QString& id, const QString& address) { reports_.append({id, address}); });
    }

    void TearDown() override {
        // Qt Quick releases delegates with deleteLater: let them go while
        // the application still runs.
        parent_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void fill(int count, bool tips = true) {
        static const char* const pictures[] = {"/user.png",          "/SinglePC.png",       "/SubNet.png",
                                               "/AnyNetwork.png",    "/ArrowGreenLeft.png", "/ArrowRedTwo.png"};
        for (int i = 0; i < count; ++i)
            popup_->addItem(QString::number(10 * (i + 1)),
                            QStringLiteral(":/Images") + QString::fromLatin1(pictures[i % 6]),
                            tips ? QStringLiteral("Tip %1").arg(i) : QString());
    }

    // The delegates, left to right, once the view has laid them out.
    QVector<QQuickItem*> cells(int expected) {
        QVector<QQuickItem*> found;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 5000) {
            found.clear();
            if (popup_->rootObject() != nullptr) collect(popup_->rootObject(), QStringLiteral("popupCell"), found);
            if (found.size() == expected) break;
            QTest::qWait(10);
        }
        std::sort(found.begin(), found.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
        return found;
    }

    static QQuickItem* part(QQuickItem* cell, const char* name) {
        QVector<QQuickItem*> found;
        collect(cell, QString::fromLatin1(name), found);
        return found.value(0);
    }

    // Centre of picture `i` (0-based) in widget coordinates.
    static QPoint centreOf(int i) { return QPoint(5 + 60 * i + 30, 35); }

    std::unique_ptr<QWidget> parent_;
    PopUpWindow* popup_ = nullptr;  // owned by parent_
    QVector<Report> reports_;
};

TEST_F(PopupTest, StartsHiddenAndSizesToItsEntries) {
    EXPECT_FALSE(popup_->isVisible());
    EXPECT_EQ(popup_->parentWidget(), parent_.get());
    EXPECT_FALSE(popup_->isWindow());
    EXPECT_EQ(popup_->resizeMode(), QQuickWidget::SizeViewToRootObject);
    EXPECT_EQ(popup_->quickWindow()->color(), QColor(Qt::transparent));
    EXPECT_TRUE(popup_->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(popup_->imageWidth(), 60);
    EXPECT_EQ(popup_->imageHeight(), 60);
    EXPECT_EQ(popup_->backgroundColor(), QStringLiteral("#50C0C0C0"));

    fill(4);
    popup_->setGeometry(50, 50, 30, 30);  // as the choosers place it
    popup_->showPopup();
    EXPECT_TRUE(popup_->isVisible());
    EXPECT_EQ(popup_->size(), QSize(250, 70));
    EXPECT_EQ(popup_->pos(), QPoint(50, 50));
    EXPECT_EQ(cells(4).size(), 4);
}

TEST_F(PopupTest, SixEntries) {
    fill(6);
    popup_->showPopup();
    EXPECT_EQ(popup_->size(), QSize(370, 70));
    const QVector<QQuickItem*> six = cells(6);
    ASSERT_EQ(six.size(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(six[i]->x(), 60 * i) << "one row, model order";
        EXPECT_EQ(six[i]->y(), 0);
    }
}

TEST_F(PopupTest, ShowPopupOnAVisiblePopupChangesNothing) {
    fill(3);
    popup_->showPopup();
    EXPECT_EQ(popup_->size(), QSize(190, 70));
    fill(1);
    popup_->showPopup();
    EXPECT_EQ(popup_->size(), QSize(190, 70)) << "already visible: the count is not republished";
    popup_->hide();
    popup_->showPopup();
    EXPECT_EQ(popup_->size(), QSize(250, 70));
    EXPECT_EQ(cells(4).size(), 4) << "entries added later are all shown";
}

TEST_F(PopupTest, ClickReportsTheEntryAndHides) {
    fill(4);
    popup_->showPopup();
    ASSERT_EQ(cells(4).size(), 4);
    QTest::mouseClick(popup_, Qt::LeftButton, {}, centreOf(2));
    ASSERT_EQ(reports_.size(), 1);
    EXPECT_EQ(reports_[0].id, QStringLiteral("30")) << "the entry's id, not its row";
    EXPECT_EQ(reports_[0].address, QStringLiteral(":/Images/SubNet.png"));
    EXPECT_FALSE(popup_->isVisible());

    popup_->showPopup();
    QTest::mouseClick(popup_, Qt::RightButton, {}, centreOf(0));
    ASSERT_EQ(reports_.size(), 2);
    EXPECT_EQ(reports_[1].id, QStringLiteral("10"));
    EXPECT_EQ(reports_[1].address, QStringLiteral(":/Images/user.png"));
}

TEST_F(PopupTest, RowTextsThatNameNoEntryReportNothing) {
    fill(3);
    for (const char* row : {"x", "7", "3", "-1", "", "1.5", "0x1"}) {
        popup_->showPopup();
        popup_->getIndexFromQML(QString::fromLatin1(row));
        EXPECT_FALSE(popup_->isVisible()) << row;
    }
    EXPECT_TRUE(reports_.isEmpty());
    popup_->getIndexFromQML(QStringLiteral("2"));
    ASSERT_EQ(reports_.size(), 1);
    EXPECT_EQ(reports_[0].id, QStringLiteral("30"));
}

TEST_F(PopupTest, AReceiverMayReleaseThePopupFromItsSignal) {
    fill(2);
    popup_->showPopup();
    QPointer<PopUpWindow> watch(popup_);
    QObject::connect(popup_, &PopUpWindow::setPopupIndexAddress, [&] { delete watch.data(); });
    popup_->getIndexFromQML(QStringLiteral("1"));
    EXPECT_TRUE(watch.isNull());
    EXPECT_EQ(reports_.size(), 1);
}

TEST_F(PopupTest, TooltipWaitsForTheMouseToRest) {
    fill(2);
    popup_->addItem(QStringLiteral("99"), QStringLiteral(":/Images/SubNet.png"), QString());  // no tooltip
    popup_->showPopup();
    const QVector<QQuickItem*> three = cells(3);
    ASSERT_EQ(three.size(), 3);
    QQuickItem* tip0 = part(three[0], "popupTip");
    QQuickItem* picture0 = part(three[0], "popupPicture");
    QQuickItem* tip2 = part(three[2], "popupTip");
    ASSERT_TRUE(tip0 && picture0 && tip2);
    EXPECT_EQ(picture0->width(), 60);

    // Enter and leave before the delay: no tooltip, even well afterwards.
    QTest::mouseMove(popup_, centreOf(0));
    EXPECT_EQ(picture0->width(), 70) << "the picture grows under the mouse";
    EXPECT_EQ(picture0->height(), 70);
    EXPECT_EQ(tip0->opacity(), 0.0);
    QTest::mouseMove(popup_, QPoint(2, 2));  // the strip's margin
    EXPECT_EQ(picture0->width(), 60);
    QTest::qWait(600);
    EXPECT_EQ(tip0->opacity(), 0.0);

    // Resting: the tooltip fades in after the delay.
    QTest::mouseMove(popup_, centreOf(0));
    QTRY_COMPARE_WITH_TIMEOUT(tip0->opacity(), 1.0, 3000);
    EXPECT_EQ(tip0->width(), part(three[0], "popupTip")->width());
    QTest::mouseMove(popup_, QPoint(2, 2));
    QTRY_COMPARE_WITH_TIMEOUT(tip0->opacity(), 0.0, 3000);

    // An entry without tooltip text never shows the box.
    QTest::mouseMove(popup_, centreOf(2));
    QTest::qWait(700);
    EXPECT_EQ(tip2->opacity(), 0.0);
}

TEST(PopupMenuModel, RolesAndRows) {
    PopupMenuModel model;
    EXPECT_EQ(model.rowCount(), 0);
    int inserted = 0;
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex& parent, int first, int last) {
        EXPECT_FALSE(parent.isValid());
        EXPECT_EQ(first, inserted);
        EXPECT_EQ(last, inserted);
        ++inserted;
    });
    model.appendItem({QStringLiteral("2"), QStringLiteral(":/Images/SinglePC.png"), QStringLiteral("Host")});
    model.appendItem({QStringLiteral("3"), QStringLiteral(":/Images/SubNet.png"), QStringLiteral("Network")});
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(model.rowCount(), 2);

    const QHash<int, QByteArray> names = model.roleNames();
    EXPECT_EQ(names.size(), 3);
    EXPECT_EQ(names.value(0), QByteArray("idContent"));
    EXPECT_EQ(names.value(1), QByteArray("content"));
    EXPECT_EQ(names.value(2), QByteArray("toolTipString"));

    const QModelIndex second = model.index(1, 0);
    EXPECT_EQ(model.data(second, 0), QVariant(QStringLiteral("3")));
    EXPECT_EQ(model.data(second, 1), QVariant(QStringLiteral(":/Images/SubNet.png")));
    EXPECT_EQ(model.data(second, 2), QVariant(QStringLiteral("Network")));
    EXPECT_FALSE(model.data(second, 3).isValid());
    EXPECT_FALSE(model.data(second, Qt::UserRole).isValid());
    EXPECT_FALSE(model.data(model.index(-1, 0), 1).isValid());
    EXPECT_FALSE(model.data(model.index(2, 0), 1).isValid());
}

TEST(PopupHolder, KeepsOneAndReleasesLater) {
    QWidget page;
    PopupHolder holder;
    QPointer<PopUpWindow> first(holder.open(&page));
    first->addItem(QStringLiteral("0"), QStringLiteral(":/Images/user.png"), QStringLiteral("User"));
    first->showPopup();
    QPointer<PopUpWindow> second(holder.open(&page));
    EXPECT_EQ(holder.current(), second.data());
    ASSERT_FALSE(first.isNull()) << "released later, not at once";
    EXPECT_FALSE(first->isVisible());

    // A choice may close the pop-up it came from.
    second->addItem(QStringLiteral("4"), QStringLiteral(":/Images/AnyNetwork.png"), QStringLiteral("Any"));
    QObject::connect(second.data(), &PopUpWindow::setPopupIndexAddress, [&] { holder.close(); });
    second->showPopup();
    second->getIndexFromQML(QStringLiteral("0"));
    EXPECT_EQ(holder.current(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(second.isNull());
}

}  // namespace
}  // namespace corvan::policy_editor
