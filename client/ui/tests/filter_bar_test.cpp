// The filter bar and its category model: what the bar sends for each user
// action, the free-text patterns, and the model's rows as views see them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegExpValidator>
#include <QSignalSpy>
#include <QTest>
#include <functional>

#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/advanced_filtering_model.h"
#include "client/ui/widgets/filter_layout.h"

namespace corvan::ui {
namespace {

using testbench::ScriptedNotifier;
using Sent = QPair<int, QString>;

constexpr int kName = 7, kIp = 9, kState = 11, kKind = 13, kOther = 15;
enum Row { NameRow, IpRow, StateRow, KindRow, OtherRow };

// A window holding a bar with five categories: two free-text ones
// (text, address), two with values and one of an unknown kind.
struct Bar {
    QWidget window;
    FilterLayout* bar = new FilterLayout(&window);
    std::unique_ptr<QSignalSpy> spy;

    Bar() {
        window.setLayout(bar);
        bar->addItem(kName, QStringLiteral("Name"), {}, AdvancedFilteringItem::kTextWithoutQuote);
        bar->addItem(kIp, QStringLiteral("IP"), {}, AdvancedFilteringItem::kIpRangeOrAddressWithNumber);
        bar->addItem(kState, QStringLiteral("State"), {QStringLiteral("Enabled"), QStringLiteral("Disabled")},
                     AdvancedFilteringItem::kTextWithoutQuote);
        bar->addItem(kKind, QStringLiteral("Kind"), {QStringLiteral("Tunnel"), QStringLiteral("Firewall")},
                     AdvancedFilteringItem::kTextWithoutQuote);
        bar->addItem(kOther, QStringLiteral("Other"), {}, 5);
        spy = std::make_unique<QSignalSpy>(bar, &FilterLayout::filterDataChange);
        bar->fillMainComboBox();
        // Not shown: the offscreen platform warns when a shown window's size
        // limits change, as they do here with every change of mode.
    }

    void type(const QString& text) { QTest::keyClicks(bar->textField(), text); }
    void choose(int row) { bar->mainComboBox()->setCurrentIndex(row); }

    QVector<Sent> sent() {
        QVector<Sent> all;
        for (const QList<QVariant>& args : *spy) all.append({args[0].toInt(), args[1].toString()});
        spy->clear();
        return all;
    }
};

TEST(FilterBar, SendsWhatEachActionAsks) {
    struct Case {
        const char* what;
        std::function<void(Bar&)> act;
        QVector<Sent> expected;
    };
    const QString empty;
    const Case cases[] = {
        {"text is wrapped for a like test",
         [](Bar& b) {
             b.type(QStringLiteral("abc"));
             b.bar->filterButton()->click();
         },
         {{kName, QStringLiteral("%abc%")}}},
        {"with Match the text goes as typed",
         [](Bar& b) {
             b.type(QStringLiteral("abc"));
             b.bar->matchCheckBox()->setChecked(true);
             b.bar->filterButton()->click();
         },
         {{kName, QStringLiteral("abc")}}},
        {"an address goes as its number, first octet high",
         [](Bar& b) {
             b.choose(IpRow);
             b.type(QStringLiteral("10.0.0.1"));
             b.bar->filterButton()->click();
         },
         {{kIp, QStringLiteral("167772161")}}},
        {"an address with Match goes as its number too",
         [](Bar& b) {
             b.choose(IpRow);
             b.type(QStringLiteral("192.168.1.254"));
             b.bar->matchCheckBox()->setChecked(true);
             b.bar->filterButton()->click();
         },
         {{kIp, QStringLiteral("3232236030")}}},
        {"a blank typed into the empty field is removed and clears twice",
         [](Bar& b) { b.type(QStringLiteral(" ")); },
         {{kName, empty}, {kName, empty}}},
        {"Clear on a non-empty field clears twice",
         [](Bar& b) {
             b.type(QStringLiteral("abc"));
             b.bar->filterButton()->click();
             b.bar->clearButton()->click();
         },
         {{kName, QStringLiteral("%abc%")}, {kName, empty}, {kName, empty}}},
        {"erasing the typed text clears once",
         [](Bar& b) {
             b.type(QStringLiteral("ab"));
             QTest::keyClick(b.bar->textField(), Qt::Key_Backspace);
             QTest::keyClick(b.bar->textField(), Qt::Key_Backspace);
         },
         {{kName, empty}}},
        {"a value category sends All at once",
         [](Bar& b) { b.choose(StateRow); },
         {{kState, QStringLiteral("All")}}},
        {"refilling the values sends the empty filter first",
         [](Bar& b) {
             b.choose(StateRow);
             b.choose(KindRow);
         },
         {{kState, QStringLiteral("All")}, {kKind, empty}, {kKind, QStringLiteral("All")}}},
        {"a chosen value goes as it reads",
         [](Bar& b) {
             b.choose(StateRow);
             b.bar->valueComboBox()->setCurrentIndex(2);
         },
         {{kState, QStringLiteral("All")}, {kState, QStringLiteral("Disabled")}}},
        {"leaving a typed category empties its field",
         [](Bar& b) {
             b.type(QStringLiteral("abc"));
             b.choose(OtherRow);
         },
         {{kOther, empty}}},
        {"Return filters while Filter is enabled, and only then",
         [](Bar& b) {
             QTest::keyClick(b.bar->textField(), Qt::Key_Return);
             b.type(QStringLiteral("abc"));
             QTest::keyClick(b.bar->textField(), Qt::Key_Return);
             QTest::keyClick(b.bar->textField(), Qt::Key_Return);
         },
         {{kName, QStringLiteral("%abc%")}}},
        {"the category is the combo box's, whatever index a slot gets",
         [](Bar& b) {
             b.choose(StateRow);
             b.bar->selectMinorComboBoxItem(7);
             b.bar->selectMainComboBoxItem(0);
         },
         {{kState, QStringLiteral("All")},
          {kState, QStringLiteral("All")},
          {kState, empty},
          {kState, QStringLiteral("All")}}},
    };
    for (const Case& c : cases) {
        Bar b;
        EXPECT_TRUE(b.sent().isEmpty()) << c.what;
        c.act(b);
        EXPECT_EQ(b.sent(), c.expected) << c.what;
    }
}

TEST(FilterBar, InvalidAddressIsReportedAndNothingSent) {
    ScriptedNotifier notes;
    Bar b;
    b.choose(IpRow);
    b.type(QStringLiteral("10.0.0"));
    b.bar->filterButton()->click();

    EXPECT_TRUE(b.sent().isEmpty());
    ASSERT_EQ(notes.messages().size(), 1);
    EXPECT_EQ(notes.messages()[0].parent, &b.window);
    EXPECT_EQ(notes.messages()[0].message.kind, MessageKind::Critical);
    EXPECT_EQ(notes.messages()[0].message.title, QStringLiteral("IP Invalid"));
    EXPECT_EQ(notes.messages()[0].message.text, QStringLiteral("The enter IP is invalid."));
    // The bar stays where it was: still typing, no filter active.
    EXPECT_FALSE(b.bar->isFilterActive());
    EXPECT_TRUE(b.bar->filterButton()->isEnabled());
    EXPECT_FALSE(b.bar->clearButton()->isEnabled());
    EXPECT_EQ(b.bar->filterText(), QStringLiteral("%10.0.0%"));
}

TEST(FilterBar, StatesOfFreeTextMode) {
    Bar b;
    FilterLayout& bar = *b.bar;
    const auto expectButtons = [&](bool filter, bool match, bool clear, bool active, const char* where) {
        EXPECT_EQ(bar.filterButton()->isEnabled(), filter) << where;
        EXPECT_EQ(bar.matchCheckBox()->isEnabled(), match) << where;
        EXPECT_EQ(bar.clearButton()->isEnabled(), clear) << where;
        EXPECT_EQ(bar.isFilterActive(), active) << where;
    };
    EXPECT_FALSE(bar.textField()->isHidden());
    EXPECT_TRUE(bar.valueComboBox()->isHidden());
    expectButtons(false, false, false, false, "idle");

    b.type(QStringLiteral("abc"));
    expectButtons(true, true, false, false, "typing");
    bar.matchCheckBox()->setChecked(true);

    bar.filterButton()->click();
    expectButtons(false, false, true, true, "filtered");

    bar.clearButton()->click();
    expectButtons(false, false, false, false, "cleared");
    EXPECT_FALSE(bar.matchCheckBox()->isChecked());
    EXPECT_TRUE(bar.textField()->text().isEmpty());

    b.type(QStringLiteral(" "));
    expectButtons(false, false, false, false, "a blank");
    EXPECT_TRUE(bar.textField()->text().isEmpty());
}

TEST(FilterBar, ValueModeAndBackToFreeText) {
    Bar b;
    FilterLayout& bar = *b.bar;
    b.type(QStringLiteral("abc"));
    bar.matchCheckBox()->setChecked(true);
    b.choose(StateRow);
    EXPECT_TRUE(bar.textField()->isHidden());
    EXPECT_FALSE(bar.valueComboBox()->isHidden());
    QStringList values;
    for (int i = 0; i < bar.valueComboBox()->count(); ++i) values << bar.valueComboBox()->itemText(i);
    EXPECT_EQ(values,
              QStringList({QStringLiteral("All"), QStringLiteral("Enabled"), QStringLiteral("Disabled")}));
    EXPECT_TRUE(bar.isFilterActive());
    EXPECT_FALSE(bar.clearButton()->isEnabled());

    b.choose(IpRow);
    EXPECT_FALSE(bar.textField()->isHidden());
    EXPECT_TRUE(bar.valueComboBox()->isHidden());
    EXPECT_FALSE(bar.matchCheckBox()->isChecked());
    EXPECT_TRUE(bar.textField()->text().isEmpty());
    EXPECT_EQ(bar.textField()->maxLength(), 50);
    EXPECT_EQ(bar.textField()->validator(), bar.validator());
    EXPECT_EQ(bar.validator()->regExp().pattern(),
              FilterLayout::patternFor(AdvancedFilteringItem::kIpRangeOrAddressWithNumber));
    EXPECT_EQ(bar.validator()->regExp().caseSensitivity(), Qt::CaseInsensitive);

    b.choose(OtherRow);
    EXPECT_TRUE(bar.validator()->regExp().pattern().isEmpty());
}

TEST(FilterBar, FreeTextPatterns) {
    const QString o = QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])");
    EXPECT_EQ(
        FilterLayout::patternFor(AdvancedFilteringItem::kIpRangeOrAddressWithNumber),
        QStringLiteral("^(^%1\\.%1\\.%1\\.%1\\-%1\\.%1\\.%1\\.%1$)|(^%1\\.%1\\.%1\\.%1\\/%1$)$").arg(o));
    EXPECT_EQ(FilterLayout::patternFor(AdvancedFilteringItem::kTextWithoutQuote),
              QStringLiteral("([^']){1,50}"));
    EXPECT_TRUE(FilterLayout::patternFor(2).isEmpty());
    EXPECT_TRUE(FilterLayout::patternFor(-1).isEmpty());

    struct Case {
        int kind;
        QString text;
        QValidator::State state;
    };
    const Case cases[] = {
        {1, QStringLiteral("Office VPN"), QValidator::Acceptable},
        {1, QString(50, QLatin1Char('a')), QValidator::Acceptable},
        {1, QString(51, QLatin1Char('a')), QValidator::Invalid},
        {1, QStringLiteral("'a"), QValidator::Invalid},
        {1, QStringLiteral("a'b"), QValidator::Invalid},
        {1, QStringLiteral("ab'"), QValidator::Invalid},
        {0, QStringLiteral("10.0.0.1-10.0.0.9"), QValidator::Acceptable},
        {0, QStringLiteral("0.0.0.0-255.255.255.255"), QValidator::Acceptable},
        {0, QStringLiteral("10.0.0.0/24"), QValidator::Acceptable},
        {0, QStringLiteral("10.0.0.0/255"), QValidator::Acceptable},
        {0, QStringLiteral("10.0.0.1"), QValidator::Intermediate},
        {0, QStringLiteral("10.0.0.1-"), QValidator::Intermediate},
        {0, QStringLiteral("10.0.0.0/256"), QValidator::Invalid},
        {0, QStringLiteral("256.0.0.1"), QValidator::Invalid},
        {0, QStringLiteral("10.256.0.1"), QValidator::Invalid},
        {0, QStringLiteral("10.0.256.1/8"), QValidator::Invalid},
        {0, QStringLiteral("10.0.0.256-10.0.0.9"), QValidator::Invalid},
        {0, QStringLiteral("10.0.0.1-10.0.0.256"), QValidator::Invalid},
        {0, QStringLiteral("10.0.0.1 "), QValidator::Invalid},
        {0, QStringLiteral("host"), QValidator::Invalid},
    };
    for (const Case& c : cases) {
        QRegExpValidator validator(QRegExp(FilterLayout::patternFor(c.kind), Qt::CaseInsensitive));
        QString text = c.text;
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), c.state) << c.kind << " " << qPrintable(c.text);
    }
}

TEST(FilterBar, TypedTextIsHeldToThePattern) {
    Bar b;
    b.type(QStringLiteral("it's ") + QString(60, QLatin1Char('x')));
    EXPECT_EQ(b.bar->textField()->text(), QStringLiteral("its ") + QString(46, QLatin1Char('x')));
}

TEST(FilterBar, BuiltAsLaidOut) {
    Bar b;
    FilterLayout& bar = *b.bar;
    ASSERT_EQ(bar.count(), 7);
    const QWidget* order[] = {bar.mainComboBox(), bar.textField(),   bar.valueComboBox(),
                              bar.filterButton(), bar.clearButton(), bar.matchCheckBox()};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bar.itemAt(i)->widget(), order[i]) << i;
        EXPECT_EQ(order[i]->parentWidget(), &b.window) << i;
    }
    ASSERT_NE(bar.itemAt(6)->spacerItem(), nullptr);
    EXPECT_EQ(bar.itemAt(6)->sizeHint(), QSize(40, 20));
    EXPECT_EQ(bar.itemAt(6)->expandingDirections(), Qt::Horizontal);

    for (const QWidget* fixed : {order[0], order[1], order[2]}) {
        EXPECT_EQ(fixed->minimumSize(), QSize(110, 21));
        EXPECT_EQ(fixed->maximumSize(), QSize(110, 21));
    }
    EXPECT_TRUE(bar.textField()->hasFrame());
    for (QPushButton* button : {bar.filterButton(), bar.clearButton()}) {
        EXPECT_EQ(button->maximumSize(), QSize(19, 19));
        EXPECT_EQ(button->iconSize(), QSize(19, 19));
        EXPECT_TRUE(button->isFlat());
        EXPECT_FALSE(button->autoDefault());
        EXPECT_FALSE(button->icon().isNull());
        EXPECT_TRUE(button->text().isEmpty());
    }
    EXPECT_EQ(bar.matchCheckBox()->text(), QStringLiteral("Match"));
    EXPECT_EQ(bar.matchCheckBox()->maximumWidth(), 60);
    QStringList names;
    for (int i = 0; i < bar.mainComboBox()->count(); ++i) {
        names << bar.mainComboBox()->itemText(i);
        EXPECT_FALSE(bar.mainComboBox()->itemData(i).isValid());
    }
    EXPECT_EQ(names, QStringList({QStringLiteral("Name"), QStringLiteral("IP"), QStringLiteral("State"),
                                  QStringLiteral("Kind"), QStringLiteral("Other")}));
}

AdvancedFilteringItem item(int id, const char* name) {
    return {id, QString::fromLatin1(name), {QStringLiteral("v")}, 1};
}

TEST(AdvancedFilteringModel, RolesAndData) {
    AdvancedFilteringModel model;
    model.addItem({3, QStringLiteral("State"), {QStringLiteral("On"), QStringLiteral("Off")}, 1});
    const QHash<int, QByteArray> names = {
        {0, "ItemID"}, {1, "ItemName"}, {2, "ItemsList"}, {3, "ItemFilter"}};
    EXPECT_EQ(model.roleNames(), names);

    const QModelIndex row0 = model.index(0);
    EXPECT_EQ(model.data(row0, 0), QVariant(3));
    EXPECT_EQ(model.data(row0, 1), QVariant(QStringLiteral("State")));
    EXPECT_EQ(model.data(row0, 2), QVariant(QStringList({QStringLiteral("On"), QStringLiteral("Off")})));
    EXPECT_EQ(model.data(row0, 3), QVariant(1));
    EXPECT_FALSE(model.data(row0, 4).isValid());
    EXPECT_FALSE(model.data(row0, -1).isValid());
    EXPECT_FALSE(model.data(model.index(1), 0).isValid());  // row = count
    EXPECT_FALSE(model.data(QModelIndex(), 0).isValid());

    AdvancedFilteringModel copy(model);
    EXPECT_EQ(copy.roleNames(), names);
    EXPECT_EQ(copy.rowCount(), 1);
    EXPECT_EQ(copy.data(copy.index(0), 1), QVariant(QStringLiteral("State")));
    AdvancedFilteringModel assigned;
    assigned.addItem(item(8, "x"));
    assigned.addItem(item(9, "y"));
    QSignalSpy reset(&assigned, &QAbstractItemModel::modelReset);
    assigned = model;
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(assigned.roleNames(), names);
    EXPECT_EQ(assigned.rowCount(), 1);
    EXPECT_EQ(assigned.data(assigned.index(0), 0), QVariant(3));
}

TEST(AdvancedFilteringModel, ViewsSeeEveryRowChange) {
    AdvancedFilteringModel model;
    QListView view;
    view.setModel(&model);
    view.show();
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    const auto rows = [](const QSignalSpy& spy, int i) {
        return qMakePair(spy[i][1].toInt(), spy[i][2].toInt());
    };

    for (int id = 0; id < 4; ++id) model.addItem(item(id, "c"));
    ASSERT_EQ(inserted.count(), 4);
    EXPECT_EQ(rows(inserted, 3), qMakePair(3, 3));
    view.setCurrentIndex(model.index(3));
    QTest::qWait(0);

    model.removeItem(3);  // the current row
    model.removeItem(4);  // no such row: nothing happens
    model.removeItem(-1);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(rows(removed, 0), qMakePair(3, 3));
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.data(model.index(2), 0), QVariant(2));
    view.repaint();

    model.clearItems();
    model.clearItems();
    ASSERT_EQ(removed.count(), 2);
    EXPECT_EQ(rows(removed, 1), qMakePair(0, 2));
    EXPECT_EQ(model.rowCount(), 0);
    view.repaint();
}

TEST(AdvancedFilteringModel, BarForwardsToItsModel) {
    QWidget window;
    auto* bar = new FilterLayout(&window);
    window.setLayout(bar);
    bar->addItem(1, QStringLiteral("a"), {}, 1);
    bar->addItem(2, QStringLiteral("b"), {}, 0);
    bar->addItem(3, QStringLiteral("c"), {}, 0);
    bar->removeItem(0);
    EXPECT_EQ(bar->model()->rowCount(), 2);
    EXPECT_EQ(bar->model()->data(bar->model()->index(0), 0), QVariant(2));
    bar->clearItems();
    EXPECT_EQ(bar->model()->rowCount(), 0);
    // With no categories the bar still comes up in free-text mode.
    bar->fillMainComboBox();
    EXPECT_EQ(bar->mainComboBox()->count(), 0);
    EXPECT_FALSE(bar->textField()->isHidden());
}

}  // namespace
}  // namespace corvan::ui
