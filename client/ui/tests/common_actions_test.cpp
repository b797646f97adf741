// The add, edit and delete row: its order on screen, its signals and the
// switch that enables the three buttons together.
#include "client/ui/widgets/common_actions.h"

#include <gtest/gtest.h>

#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "client/ui/testbench/testbench.h"

namespace corvan::ui {
namespace {

// The names of a class's own methods, in its meta-object's order.
QStringList ownMethods(const QMetaObject& meta) {
    QStringList names;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
        names << QString::fromLatin1(meta.method(i).methodSignature());
    return names;
}

// Clicks each button in turn and lists, per click, which of the three
// signals came.
template <typename Row>
void expectEachClickEmitsItsOwnSignal(Row& row) {
    QSignalSpy add(&row, &Row::addBtnClickedSig);
    QSignalSpy edit(&row, &Row::editBtnClickedSig);
    QSignalSpy del(&row, &Row::deleteBtnClickedSig);
    const struct {
        const char* what;
        QPushButton* button;
        int add, edit, del;
    } clicks[] = {
        {"add", row.addButton(), 1, 0, 0},
        {"edit", row.editButton(), 1, 1, 0},
        {"delete", row.deleteButton(), 1, 1, 1},
    };
    for (const auto& c : clicks) {
        QTest::mouseClick(c.button, Qt::LeftButton);
        EXPECT_EQ(add.count(), c.add) << c.what;
        EXPECT_EQ(edit.count(), c.edit) << c.what;
        EXPECT_EQ(del.count(), c.del) << c.what;
    }
}

TEST(CommonActionsLayout, OrderOnScreenAndInSignals) {
    QWidget window;
    auto* row = new CommonActionsLayout;
    window.setLayout(row);
    ASSERT_EQ(row->count(), 3);
    EXPECT_EQ(row->itemAt(0)->widget(), row->addButton());
    EXPECT_EQ(row->itemAt(1)->widget(), row->deleteButton());
    EXPECT_EQ(row->itemAt(2)->widget(), row->editButton());
    EXPECT_EQ(ownMethods(CommonActionsLayout::staticMetaObject),
              QStringList({QStringLiteral("addBtnClickedSig()"), QStringLiteral("editBtnClickedSig()"),
                           QStringLiteral("deleteBtnClickedSig()"), QStringLiteral("enableActions(bool)")}));
    for (QPushButton* button : {row->addButton(), row->editButton(), row->deleteButton()}) {
        EXPECT_EQ(button->parentWidget(), &window);
        EXPECT_TRUE(button->text().isEmpty());
        EXPECT_TRUE(button->isFlat());
        EXPECT_EQ(button->minimumSize(), QSize(24, 24));
        EXPECT_EQ(button->maximumSize(), QSize(24, 24));
        EXPECT_FALSE(button->icon().isNull());
    }
    expectEachClickEmitsItsOwnSignal(*row);
}

TEST(CommonActionsLayout, EnablesTheThreeTogether) {
    QWidget window;
    auto* row = new CommonActionsLayout;
    window.setLayout(row);
    const QPushButton* buttons[] = {row->addButton(), row->editButton(), row->deleteButton()};
    for (const QPushButton* b : buttons) EXPECT_TRUE(b->isEnabled());
    row->enableActions(false);
    for (const QPushButton* b : buttons) EXPECT_FALSE(b->isEnabled());

    QSignalSpy add(row, &CommonActionsLayout::addBtnClickedSig);
    QTest::mouseClick(row->addButton(), Qt::LeftButton);
    EXPECT_EQ(add.count(), 0);

    row->enableActions(true);
    for (const QPushButton* b : buttons) EXPECT_TRUE(b->isEnabled());
}

TEST(CommonActionsLayout, UnplacedButtonsGoWithTheLayout) {
    // Under the leak checker: a row that was never placed frees its buttons.
    const CommonActionsLayout row;
    EXPECT_EQ(row.addButton()->parent(), nullptr);
}

TEST(CommonActionsWidget, LabelledRowThatFolds) {
    CommonActionsWidget row;  // not shown: the offscreen platform warns when its width limit changes
    EXPECT_EQ(row.maximumWidth(), 250);
    auto* layout = row.layout();
    ASSERT_EQ(layout->count(), 3);
    EXPECT_EQ(layout->itemAt(0)->widget(), row.addButton());
    EXPECT_EQ(layout->itemAt(1)->widget(), row.deleteButton());
    EXPECT_EQ(layout->itemAt(2)->widget(), row.editButton());
    EXPECT_EQ(row.addButton()->text(), QStringLiteral("Add"));
    EXPECT_EQ(row.editButton()->text(), QStringLiteral("Edit"));
    EXPECT_EQ(row.deleteButton()->text(), QStringLiteral("Delete"));
    for (QPushButton* b : {row.addButton(), row.editButton(), row.deleteButton()})
        EXPECT_FALSE(b->icon().isNull());
    expectEachClickEmitsItsOwnSignal(row);

    row.showActions(false);
    EXPECT_EQ(row.maximumWidth(), 0);
    for (QPushButton* b : {row.addButton(), row.editButton(), row.deleteButton()}) EXPECT_TRUE(b->isHidden());
    row.showActions(true);
    EXPECT_EQ(row.maximumWidth(), 250);
    for (QPushButton* b : {row.addButton(), row.editButton(), row.deleteButton()})
        EXPECT_FALSE(b->isHidden());
}

}  // namespace
}  // namespace corvan::ui
