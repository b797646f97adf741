#include "client/ui/gallery/list_tools_screens.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "client/ui/widgets/common_actions.h"
#include "client/ui/widgets/filter_layout.h"

namespace corvan::ui::gallery {

namespace {

enum class BarState { FreeText, Values, Filtered };

// The bar alone, with a line under it that shows the last filter it sent:
// the bar filters nothing itself, its owner does with what it sends.
QWidget* filterBar(BarState state) {
    auto* frame = new QWidget();
    frame->setWindowTitle(QStringLiteral("Filter"));
    auto* column = new QVBoxLayout(frame);
    auto* bar = new FilterLayout(frame);
    column->addLayout(bar);
    auto* sent = new QLabel(QStringLiteral("Sent: nothing yet"), frame);
    column->addWidget(sent);
    QObject::connect(bar, &FilterLayout::filterDataChange, sent, [sent](int category, const QString& text) {
        sent->setText(QStringLiteral("Sent: category %1, filter \"%2\"").arg(category).arg(text));
    });

    bar->addItem(1, QStringLiteral("Name"), {}, AdvancedFilteringItem::kTextWithoutQuote);
    bar->addItem(2, QStringLiteral("IP"), {}, AdvancedFilteringItem::kIpRangeOrAddressWithNumber);
    bar->addItem(3, QStringLiteral("State"), {QStringLiteral("Enabled"), QStringLiteral("Disabled")},
                 AdvancedFilteringItem::kTextWithoutQuote);
    bar->fillMainComboBox();
    switch (state) {
        case BarState::FreeText:
            QTest::keyClicks(bar->textField(), QStringLiteral("office"));
            break;
        case BarState::Values:
            bar->mainComboBox()->setCurrentIndex(2);
            bar->valueComboBox()->setCurrentIndex(1);
            break;
        case BarState::Filtered:
            QTest::keyClicks(bar->textField(), QStringLiteral("Head"));
            bar->filterButton()->click();
            break;
    }
    return frame;
}

QWidget* actionRow(bool enabled) {
    auto* frame = new QWidget();
    frame->setWindowTitle(QStringLiteral("Actions"));
    auto* row = new CommonActionsLayout;
    frame->setLayout(row);
    row->addStretch();
    row->enableActions(enabled);
    return frame;
}

QWidget* actionWidget() {
    auto* frame = new QWidget();
    auto* column = new QVBoxLayout(frame);
    column->addWidget(new CommonActionsWidget(frame));
    return frame;
}

}  // namespace

std::vector<Entry> listToolEntries() {
    return {
        {QStringLiteral("filter-bar-free-text"), [] { return filterBar(BarState::FreeText); }},
        {QStringLiteral("filter-bar-values"), [] { return filterBar(BarState::Values); }},
        {QStringLiteral("filter-bar-filtered"), [] { return filterBar(BarState::Filtered); }},
        {QStringLiteral("action-row-enabled"), [] { return actionRow(true); }},
        {QStringLiteral("action-row-disabled"), [] { return actionRow(false); }},
        {QStringLiteral("action-row-labelled"), actionWidget},
    };
}

}  // namespace corvan::ui::gallery
