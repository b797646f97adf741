#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

#include "client/ui/testbench/testbench.h"
#include "client/ui/widgets/fit.h"
#include "client/ui/widgets/fit_check.h"
#include "client/ui/widgets/line_edit_eye.h"

namespace corvan::ui {
namespace {

// A small form as the windows have them: a heading, an address field, an
// OK button and a two-column list.
struct Form {
    QWidget window;
    QLabel* heading;
    QLineEdit* address;
    QPushButton* ok;
    QTreeWidget* list;

    Form() {
        auto* column = new QVBoxLayout(&window);
        heading = new QLabel(QStringLiteral("Specify both ends of the tunnel."), &window);
        heading->setObjectName(QStringLiteral("heading"));
        heading->setWordWrap(true);
        column->addWidget(heading);
        auto* row = new QHBoxLayout();
        address = new QLineEdit(QStringLiteral("192.168.100.200"), &window);
        address->setObjectName(QStringLiteral("address"));
        fit::fitWidthToValues(address, {address->text()});
        row->addWidget(address);
        ok = new QPushButton(QStringLiteral("Add Service"), &window);
        ok->setObjectName(QStringLiteral("ok"));
        row->addWidget(ok);
        column->addLayout(row);
        list = new QTreeWidget(&window);
        list->setObjectName(QStringLiteral("list"));
        list->setRootIsDecorated(false);
        list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Destination Address")});
        new QTreeWidgetItem(list, {QStringLiteral("Server Authentication"), QStringLiteral("192.168.10.10")});
        fit::fitColumns(list->header(), 0);
        fit::fitWidthToColumns(list);
        column->addWidget(list);
    }

    QStringList problems() {
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();
        QStringList found;
        for (const fit::Problem& problem : fit::check(&window)) found << problem.widget + QStringLiteral(": ") + problem.what;
        return found;
    }
};

TEST(FitCheck, AFormThatFitsHasNoFindings) {
    Form form;
    EXPECT_EQ(form.problems(), QStringList());
}

// Each fault made on purpose is found, and named by the widget it is in.
TEST(FitCheck, NamesTheWidgetThatCutsItsText) {
    struct Case {
        const char* what;
        std::function<void(Form&)> spoil;
        const char* named;
    };
    const Case cases[] = {
        {"a field narrower than its address", [](Form& f) { f.address->setFixedWidth(60); },
         "address / QLineEdit / \"192.168.100.200\": text cut"},
        {"a wrapped heading one line high", [](Form& f) { f.heading->setFixedSize(120, f.heading->fontMetrics().height()); },
         "heading / QLabel / \"Specify both ends of the tunnel.\": text cut"},
        {"a heading cut to its first words", [](Form& f) { f.heading->setText(QStringLiteral("Specify both\u2026")); },
         "heading / QLabel / \"Specify both\u2026\": shows a cut text"},
        {"a button narrower than its text", [](Form& f) { f.ok->setFixedWidth(30); },
         "ok / QPushButton / \"Add Service\": text cut"},
        {"a column narrower than its cells",
         [](Form& f) {
             f.list->header()->setSectionResizeMode(QHeaderView::Interactive);
             f.list->header()->resizeSection(1, 40);
         },
         "list / QTreeWidget / \"\" cell \"192.168.10.10\": text cut"},
        {"a header section narrower than its title",
         [](Form& f) {
             f.list->header()->setSectionResizeMode(QHeaderView::Interactive);
             f.list->header()->resizeSection(1, 40);
         },
         "- / QHeaderView / \"\" section \"Destination Address\": text cut"},
        {"a list wider than its view",
         [](Form& f) {
             f.list->header()->setSectionResizeMode(QHeaderView::Interactive);
             f.list->header()->setStretchLastSection(false);
             f.list->header()->resizeSection(1, 2000);
         },
         "list / QTreeWidget / \"\": horizontal scroll bar"},
        {"a child placed past its window's edge",
         [](Form& f) {
             auto* stray = new QLabel(QStringLiteral("x"), &f.window);
             stray->setObjectName(QStringLiteral("stray"));
             f.window.resize(f.window.sizeHint());
             stray->setGeometry(f.window.width() - 5, 0, 20, 20);
         },
         "stray / QLabel / \"x\": reaches outside its window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Form form;
        c.spoil(form);
        const QStringList found = form.problems();
        ASSERT_FALSE(found.isEmpty());
        EXPECT_TRUE(found.filter(QString::fromUtf8(c.named)).size() == 1) << qPrintable(found.join('\n'));
    }
}

TEST(FitCheck, AnEditsTextRoomLeavesOutTheButtonsOnIt) {
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* pin = new LineEditEye(&window);
    pin->setObjectName(QStringLiteral("pin"));
    pin->changeTypeNormal();
    pin->setText(QStringLiteral("1234567890123456"));
    row->addWidget(pin);
    // Wide enough for the text alone, not for the text beside the eye.
    pin->setFixedWidth(pin->fontMetrics().horizontalAdvance(pin->text()) + 12);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto problems = fit::check(&window);
    ASSERT_EQ(problems.size(), 1);
    EXPECT_EQ(problems[0].widget, QStringLiteral("pin / corvan::ui::LineEditEye / \"1234567890123456\""));

    fit::fitWidthToValues(pin, {pin->text()});
    pin->setFixedWidth(pin->minimumWidth());
    QCoreApplication::processEvents();
    EXPECT_TRUE(fit::check(&window).isEmpty());
}

}  // namespace
}  // namespace corvan::ui
