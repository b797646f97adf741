#include "client/ui/widgets/fit_check.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTextDocument>
#include <QToolButton>
#include <QTreeView>
#include <climits>
#include <cmath>

#include "client/ui/widgets/fit.h"

namespace corvan::ui::fit {

namespace {

const QChar kEllipsis(0x2026);

// The widget's rectangle, in its own coordinates, cut by every parent up to
// its window: the part of it that can be seen.
QRect visibleRect(const QWidget* widget) {
    QRect visible = widget->rect();
    QPoint offset(0, 0);
    for (const QWidget* child = widget; !child->isWindow() && child->parentWidget();
         child = child->parentWidget()) {
        offset += child->pos();
        visible &= child->parentWidget()->rect().translated(-offset);
    }
    return visible;
}

QString sizeText(QSize size) {
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

QString needs(QSize needed, QRect room) {
    return QStringLiteral("needs %1, has %2").arg(sizeText(needed), sizeText(room.size()));
}

// A text is cut when it is wider than its room, or when its room is short by
// more than a third of a line: a pixel of leading below the last line is
// not missing text.
bool tooSmall(QSize needed, QRect room, const QFontMetrics& metrics) {
    return needed.width() > room.width() || needed.height() - room.height() > metrics.height() / 3;
}

// The widget and what is left of its text once the room is cut.
class Checker {
public:
    explicit Checker(const QWidget* window) : window_(window) {}

    QVector<Problem> run() {
        walk(window_);
        return problems_;
    }

private:
    void report(const QWidget* widget, const QString& what) { problems_.push_back({describe(widget), what}); }

    void walk(const QWidget* widget) {
        if (widget->property("fitCheckSkip").toBool()) return;
        checkWidget(widget);
        checkOverlaps(widget);
        for (QObject* object : widget->children()) {
            auto* child = qobject_cast<const QWidget*>(object);
            if (!child || child->isWindow() || !child->isVisibleTo(window_)) continue;
            walk(child);
        }
    }

    void checkWidget(const QWidget* widget) {
        checkPlacement(widget);
        if (auto* label = qobject_cast<const QLabel*>(widget)) return checkLabel(label);
        if (auto* edit = qobject_cast<const QLineEdit*>(widget)) return checkLineEdit(edit);
        if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return checkButton(button);
        if (auto* box = qobject_cast<const QGroupBox*>(widget)) return checkGroupBox(box);
        if (auto* combo = qobject_cast<const QComboBox*>(widget)) return checkComboBox(combo);
        if (auto* tabs = qobject_cast<const QTabBar*>(widget)) return checkTabBar(tabs);
        if (auto* header = qobject_cast<const QHeaderView*>(widget)) return checkHeader(header);
        if (auto* view = qobject_cast<const QAbstractItemView*>(widget)) checkCells(view);
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(widget)) checkScrollBars(area);
    }

    // A child of a scroll area's viewport moves with the scrolling; every
    // other child lies inside its parent.
    void checkPlacement(const QWidget* widget) {
        const QWidget* parent = widget->parentWidget();
        if (widget->isWindow() || !parent) return;
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()))
            if (area->viewport() == parent) return;
        if (parent->rect().contains(widget->geometry())) return;
        const QRect g = widget->geometry();
        report(widget, QStringLiteral("reaches outside its %1: %2,%3 %4 in %5")
                           .arg(parent->isWindow() ? QStringLiteral("window") : QStringLiteral("parent"))
                           .arg(g.x())
                           .arg(g.y())
                           .arg(sizeText(g.size()), sizeText(parent->size())));
    }

    static void collectLayoutWidgets(const QLayout* layout, QVector<QWidget*>& out) {
        for (int i = 0; i < layout->count(); ++i) {
            QLayoutItem* item = layout->itemAt(i);
            if (QWidget* w = item->widget()) out.push_back(w);
            if (QLayout* inner = item->layout()) collectLayoutWidgets(inner, out);
        }
    }

    // Widgets that one layout places never lie on each other.
    void checkOverlaps(const QWidget* parent) {
        if (!parent->layout()) return;
        QVector<QWidget*> placed;
        collectLayoutWidgets(parent->layout(), placed);
        for (int i = 0; i < placed.size(); ++i) {
            if (!placed[i]->isVisibleTo(window_)) continue;
            for (int j = i + 1; j < placed.size(); ++j) {
                if (!placed[j]->isVisibleTo(window_)) continue;
                if (placed[i]->geometry().intersects(placed[j]->geometry()))
                    report(placed[j], QStringLiteral("overlaps %1").arg(describe(placed[i])));
            }
        }
    }

    void checkElided(const QWidget* widget, const QString& text) {
        if (text.contains(kEllipsis)) report(widget, QStringLiteral("shows a cut text"));
    }

    void checkLabel(const QLabel* label) {
        const QString text = label->text();
        if (text.isEmpty()) return;
        if (!label->pixmap(Qt::ReturnByValue).isNull() || label->movie()) return;
        checkElided(label, text);

        const int margin = label->margin();
        QRect room = label->contentsRect().adjusted(margin, margin, -margin, -margin);
        int indent = label->indent();
        if (indent < 0) indent = label->frameWidth() > 0 ? label->fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 : 0;
        const Qt::Alignment align = label->alignment();
        if (align & Qt::AlignLeft) room.setLeft(room.left() + indent);
        if (align & Qt::AlignRight) room.setRight(room.right() - indent);
        if (align & Qt::AlignTop) room.setTop(room.top() + indent);
        if (align & Qt::AlignBottom) room.setBottom(room.bottom() - indent);

        QSize needed;
        const bool rich = label->textFormat() == Qt::RichText ||
                          (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
        if (rich) {
            QTextDocument document;
            document.setDocumentMargin(0);
            document.setDefaultFont(label->font());
            document.setHtml(text);
            if (label->wordWrap()) document.setTextWidth(room.width());
            const QSizeF size = document.size();
            needed = QSize(int(std::ceil(label->wordWrap() ? document.idealWidth() : size.width())),
                           int(std::ceil(size.height())));
        } else {
            int flags = int(align);
            if (label->wordWrap()) flags |= Qt::TextWordWrap;
            if (label->buddy()) flags |= Qt::TextShowMnemonic;
            needed = label->fontMetrics()
                         .boundingRect(QRect(0, 0, label->wordWrap() ? room.width() : INT_MAX / 2, INT_MAX / 2),
                                       flags, text)
                         .size();
        }
        const QRect shown = room & visibleRect(label);
        if (tooSmall(needed, shown, label->fontMetrics())) report(label, QStringLiteral("text cut: ") + needs(needed, shown));
    }

    void checkLineEdit(const QLineEdit* edit) {
        QString text = edit->displayText();
        if (text.isEmpty()) text = edit->placeholderText();
        if (text.isEmpty()) return;
        const QStyleOptionFrame frame = lineEditFrame(edit);
        QRect room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &frame, edit);
        room = room.marginsRemoved(edit->textMargins());
        room.adjust(2, 0, -2, 0);  // the edit's own margin beside its text
        // Buttons and marks laid on the edit take their room from the text.
        for (QObject* object : edit->children()) {
            auto* child = qobject_cast<const QWidget*>(object);
            if (!child || !child->isVisibleTo(window_) || !child->geometry().intersects(room)) continue;
            if (child->geometry().center().x() > room.center().x())
                room.setRight(child->geometry().left() - 1);
            else
                room.setLeft(child->geometry().right() + 1);
        }
        const QFontMetrics metrics = edit->fontMetrics();
        const QSize needed(metrics.horizontalAdvance(text), metrics.height());
        const QRect shown = room & visibleRect(edit);
        if (tooSmall(needed, shown, metrics)) report(edit, QStringLiteral("text cut: ") + needs(needed, shown));
    }

    void checkButton(const QAbstractButton* button) {
        const QString text = button->text();
        if (text.isEmpty()) return;
        checkElided(button, text);
        const QFontMetrics metrics = button->fontMetrics();
        QSize needed = metrics.size(Qt::TextShowMnemonic, text);
        const bool hasIcon = !button->icon().isNull();
        if (hasIcon) needed.rwidth() += button->iconSize().width() + 4;
        QRect room;
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = text;
        option.icon = button->icon();
        option.iconSize = button->iconSize();
        if (qobject_cast<const QPushButton*>(button)) {
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
            if (auto* push = qobject_cast<const QPushButton*>(button); push->menu())
                needed.rwidth() += button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, button);
        } else if (qobject_cast<const QCheckBox*>(button)) {
            room = button->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
        } else if (qobject_cast<const QRadioButton*>(button)) {
            room = button->style()->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
        } else {
            if (auto* tool = qobject_cast<const QToolButton*>(button);
                tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly && hasIcon)
                return;
            needed = button->sizeHint();
            room = button->rect();
        }
        const QRect shown = room & visibleRect(button);
        if (tooSmall(needed, shown, metrics)) report(button, QStringLiteral("text cut: ") + needs(needed, shown));
    }

    void checkGroupBox(const QGroupBox* box) {
        if (box->title().isEmpty()) return;
        QStyleOptionGroupBox option;
        option.initFrom(box);
        option.text = box->title();
        option.lineWidth = 1;
        option.midLineWidth = 0;
        option.textAlignment = box->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        if (box->isCheckable()) option.subControls |= QStyle::SC_GroupBoxCheckBox;
        if (box->isFlat()) option.features |= QStyleOptionFrame::Flat;
        const QRect label = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
        const QRect shown = visibleRect(box);
        if (!shown.contains(label))
            report(box, QStringLiteral("title cut: ") + needs(label.size(), shown & label));
    }

    void checkComboBox(const QComboBox* combo) {
        if (combo->isEditable()) return;  // its line edit is checked
        const QString text = combo->currentText();
        if (text.isEmpty()) return;
        QStyleOptionComboBox option;
        option.initFrom(combo);
        option.editable = false;
        option.frame = combo->hasFrame();
        option.currentText = text;
        option.subControls = QStyle::SC_All;
        const QRect room =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        QSize needed(combo->fontMetrics().horizontalAdvance(text), combo->fontMetrics().height());
        if (!combo->itemIcon(combo->currentIndex()).isNull()) needed.rwidth() += combo->iconSize().width() + 4;
        const QRect shown = room & visibleRect(combo);
        if (tooSmall(needed, shown, combo->fontMetrics())) report(combo, QStringLiteral("text cut: ") + needs(needed, shown));
    }

    void checkTabBar(const QTabBar* bar) {
        const QRect shown = visibleRect(bar);
        const int space = bar->style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, bar);
        for (int i = 0; i < bar->count(); ++i) {
            const QString text = bar->tabText(i);
            if (text.isEmpty()) continue;
            QSize needed = bar->fontMetrics().size(Qt::TextShowMnemonic, text);
            needed.rwidth() += space;
            if (!bar->tabIcon(i).isNull()) needed.rwidth() += bar->iconSize().width() + 4;
            const QRect tab = bar->tabRect(i) & shown;
            if (needed.width() > tab.width())
                report(bar, QStringLiteral("tab \"%1\" cut: ").arg(text) + needs(needed, tab));
        }
    }

    void checkHeader(const QHeaderView* header) {
        const QAbstractItemModel* model = header->model();
        if (!model || header->orientation() != Qt::Horizontal) return;
        const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const int mark = header->style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
        const int room = header->viewport()->width();
        for (int section = 0; section < header->count(); ++section) {
            if (header->isSectionHidden(section)) continue;
            const QString text = model->headerData(section, Qt::Horizontal, Qt::DisplayRole).toString();
            if (text.isEmpty()) continue;
            QFont font = header->font();
            const QVariant sectionFont = model->headerData(section, Qt::Horizontal, Qt::FontRole);
            if (sectionFont.canConvert<QFont>()) font = qvariant_cast<QFont>(sectionFont);
            int needed = QFontMetrics(font).horizontalAdvance(text) + 2 * margin;
            if (header->isSortIndicatorShown() && header->sortIndicatorSection() == section) needed += margin + mark;
            const int left = header->sectionViewportPosition(section);
            const int shown = qMin(left + header->sectionSize(section), room) - qMax(left, 0);
            if (needed > shown)
                problems_.push_back({describe(header) + QStringLiteral(" section \"%1\"").arg(text),
                                     QStringLiteral("text cut: needs %1 wide, has %2").arg(needed).arg(shown)});
        }
    }

    // Every cell in sight against what its delegate asks for.
    void checkCells(const QAbstractItemView* view) {
        const QAbstractItemModel* model = view->model();
        if (!model) return;
        QStyleOptionViewItem option;
        option.initFrom(view->viewport());
        option.font = view->font();
        option.fontMetrics = view->fontMetrics();
        const int small = view->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, view);
        option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(small, small);
        option.decorationPosition = QStyleOptionViewItem::Left;
        option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        if (auto* list = qobject_cast<const QListView*>(view); list && list->viewMode() == QListView::IconMode) {
            option.decorationPosition = QStyleOptionViewItem::Top;
            option.displayAlignment = Qt::AlignHCenter | Qt::AlignBottom;
        }
        option.textElideMode = view->textElideMode();
        const QRect viewport = view->viewport()->rect();
        checkCellsUnder(view, model, QModelIndex(), option, viewport);
    }

    void checkCellsUnder(const QAbstractItemView* view, const QAbstractItemModel* model, const QModelIndex& parent,
                         const QStyleOptionViewItem& option, const QRect& viewport) {
        for (int row = 0; row < model->rowCount(parent); ++row) {
            for (int column = 0; column < model->columnCount(parent); ++column) {
                const QModelIndex index = model->index(row, column, parent);
                QRect cell = view->visualRect(index);
                if (column == 0 && model->hasChildren(index)) checkCellsUnder(view, model, index, option, viewport);
                if (cell.isEmpty() || !cell.intersects(viewport)) continue;
                // An icon view's cell is its grid; a row spanned by its first
                // column runs to the view's right edge.
                auto* list = qobject_cast<const QListView*>(view);
                if (list && list->viewMode() == QListView::IconMode && list->gridSize().isValid())
                    cell.setWidth(list->gridSize().width());
                if (auto* tree = qobject_cast<const QTreeView*>(view); tree && tree->isFirstColumnSpanned(row, parent)) {
                    if (column != 0) continue;
                    cell.setRight(qMax(cell.right(), viewport.right()));
                }
                const QString text = index.data(Qt::DisplayRole).toString();
                if (text.isEmpty()) continue;
                const QSize needed = view->itemDelegate(index)->sizeHint(option, index);
                if (needed.width() > cell.width())
                    problems_.push_back({describe(view) + QStringLiteral(" cell \"%1\"").arg(text),
                                         QStringLiteral("text cut: needs %1 wide, has %2")
                                             .arg(needed.width())
                                             .arg(cell.width())});
            }
        }
    }

    void checkScrollBars(const QAbstractScrollArea* area) {
        const QScrollBar* across = area->horizontalScrollBar();
        const QScrollBar* down = area->verticalScrollBar();
        const bool acrossShown = across->isVisibleTo(window_);
        if (acrossShown)
            report(area, QStringLiteral("horizontal scroll bar: content %1 wider than its view")
                             .arg(across->maximum() - across->minimum()));
        if (!acrossShown || !down->isVisibleTo(window_)) return;
        // Would the rows fit in the room the horizontal bar takes?
        int hidden = down->maximum() - down->minimum();
        if (auto* view = qobject_cast<const QAbstractItemView*>(area);
            view && view->verticalScrollMode() == QAbstractItemView::ScrollPerItem)
            hidden *= qMax(1, view->sizeHintForRow(0));
        if (hidden <= across->height())
            report(area, QStringLiteral("vertical scroll bar only because of the horizontal one"));
    }

    const QWidget* window_;
    QVector<Problem> problems_;
};

}  // namespace

QString describe(const QWidget* widget) {
    QString text;
    if (auto* label = qobject_cast<const QLabel*>(widget))
        text = label->text();
    else if (auto* edit = qobject_cast<const QLineEdit*>(widget))
        text = edit->displayText().isEmpty() ? edit->placeholderText() : edit->displayText();
    else if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        text = button->text();
    else if (auto* box = qobject_cast<const QGroupBox*>(widget))
        text = box->title();
    else if (auto* combo = qobject_cast<const QComboBox*>(widget))
        text = combo->currentText();
    text = text.simplified();
    if (text.size() > 48) text = text.left(47) + kEllipsis;
    const QString name = widget->objectName().isEmpty() ? QStringLiteral("-") : widget->objectName();
    return QStringLiteral("%1 / %2 / \"%3\"").arg(name, QString::fromLatin1(widget->metaObject()->className()), text);
}

QVector<Problem> check(const QWidget* window) {
    return Checker(window).run();
}

}  // namespace corvan::ui::fit
