#include "client/ui/widgets/fit.h"

#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QTimer>
#include <QLayout>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOption>
#include <QTreeView>
#include <QWizard>

namespace corvan::ui::fit {

QStyleOptionFrame lineEditFrame(const QLineEdit* edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->contentsRect();
    option.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    return option;
}

int lineEditWidthFor(const QLineEdit* edit, const QString& text) {
    const QFontMetrics metrics = edit->fontMetrics();
    const QMargins text_margins = edit->textMargins();
    const QMargins contents = edit->contentsMargins();
    // The edit keeps 2 pixels beside its text on either side.
    int width = metrics.horizontalAdvance(text) + 2 * 2 + text_margins.left() + text_margins.right() +
                contents.left() + contents.right();
    // A button or mark laid on the edit (an eye) takes its width, and the
    // margin its layout keeps, from the text.
    if (const QLayout* layout = edit->layout()) {
        const int beside = layout->contentsMargins().right() + 1;
        for (int i = 0; i < layout->count(); ++i)
            if (const QWidget* child = layout->itemAt(i)->widget(); child && !child->isHidden())
                width += qBound(child->minimumWidth(), child->sizeHint().width(), child->maximumWidth()) + beside;
    }
    const QStyleOptionFrame option = lineEditFrame(edit);
    return edit->style()
        ->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, metrics.height()), edit)
        .width();
}

void fitWidthToValues(QLineEdit* edit, const QStringList& values) {
    int width = edit->minimumWidth();
    for (const QString& value : values) width = qMax(width, lineEditWidthFor(edit, value));
    edit->setMinimumWidth(width);
}

namespace {

void applyFit(QWidget* window, QSize drawn, bool fixed) {
    QSize least = drawn;
    if (QLayout* layout = window->layout()) {
        layout->activate();
        least = least.expandedTo(layout->totalMinimumSize());
    } else {
        // A window that lays out one inner widget (a wizard) needs what that
        // widget's layout needs.
        for (QObject* object : window->children()) {
            auto* inner = qobject_cast<QWidget*>(object);
            if (!inner || inner->isWindow() || inner->isHidden() || !inner->layout()) continue;
            inner->layout()->activate();
            least = least.expandedTo(inner->layout()->totalMinimumSize() + QSize(inner->x(), inner->y()));
        }
    }

    if (fixed) {
        if (window->minimumSize() != least || window->maximumSize() != least) window->setFixedSize(least);
    } else if (window->minimumSize() != least) {
        window->setMinimumSize(least);
        window->resize(window->size().expandedTo(least));
    }
}

// The wizard's header is as high as its texts at the width they prefer; at
// the width they have, a wrapped subtitle gets the lines it needs.
void fitHeaderTexts(QWizard* wizard) {
    for (QLabel* label : wizard->findChildren<QLabel*>()) {
        if (!label->wordWrap() || label->isHidden()) continue;
        bool inPage = false;
        for (QWidget* up = label->parentWidget(); up && up != wizard; up = up->parentWidget())
            if (qobject_cast<QWizardPage*>(up)) inPage = true;
        if (inPage) continue;
        const int needed = label->heightForWidth(label->width());
        if (needed <= label->height()) continue;
        // The header keeps the height it was given: it grows by the lines.
        QWidget* header = label->parentWidget();
        header->setFixedHeight(header->height() + needed - label->height());
        label->setMinimumHeight(needed);
    }
}

// Fits its window again whenever the window's layout asks for a new size
// (a page changed, a list was filled).
class FitKeeper : public QObject {
public:
    FitKeeper(QWidget* window, QSize drawn, bool fixed) : QObject(window), drawn_(drawn), fixed_(fixed) {
        window->installEventFilter(this);
        // A wizard's pages need different room; it fits each page it shows.
        if (auto* wizard = qobject_cast<QWizard*>(window))
            connect(wizard, &QWizard::currentIdChanged, this, [this, wizard] {
                QTimer::singleShot(0, this, [this, wizard] {
                    fitHeaderTexts(wizard);
                    applyFit(wizard, drawn_, fixed_);
                });
            });
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) applyFit(static_cast<QWidget*>(watched), drawn_, fixed_);
        return false;
    }

private:
    QSize drawn_;
    bool fixed_;
};

}  // namespace

void growToFit(QWidget* window, QSize drawn, bool fixed) {
    applyFit(window, drawn, fixed);
    new FitKeeper(window, drawn, fixed);
}

int columnsWidth(const QTreeView* view) {
    const QHeaderView* header = view->header();
    int width = 2 * view->frameWidth();
    for (int column = 0; column < header->count(); ++column)
        if (!header->isSectionHidden(column))
            width += qMax(static_cast<const QAbstractItemView*>(view)->sizeHintForColumn(column),
                          header->sectionSizeHint(column));
    if (view->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
        width += view->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, view);
    return width;
}

void fitWidthToColumns(QTreeView* view) {
    view->setMinimumWidth(columnsWidth(view));
}

void fitColumns(QHeaderView* header, int stretchColumn) {
    header->setStretchLastSection(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setSectionResizeMode(stretchColumn, QHeaderView::Stretch);
}

}  // namespace corvan::ui::fit
