// How the client's windows fit their content on Linux.
//
// The sizes our windows are drawn with were chosen for a smaller system font
// than a Linux desktop has (DejaVu Sans on Debian, about a fifth wider). We
// keep every size as the least a window, field or column takes, and let it
// grow to what its content needs:
//   - a window or dialog of a given size is at least that size and grows to
//     its layout's minimum size (growToFit);
//   - a word-wrapped text gets the height of its lines at the width it has;
//   - a field is at least as wide as the longest value it is meant to take
//     (fitWidthToValues);
//   - a list's columns are as wide as their contents and the name column
//     takes what is left (fitColumns).
// Layouts, texts, order and behaviour stay as drawn; only sizes grow.
//
// The clipping check (fit_check.h) holds every window of the gallery to
// this: a window that cuts its own text fails it.
#pragma once

#include <QSize>
#include <QStringList>
#include <QStyleOption>

class QHeaderView;
class QLineEdit;
class QTreeView;
class QWidget;

namespace corvan::ui::fit {

// The frame option a line edit paints itself with.
QStyleOptionFrame lineEditFrame(const QLineEdit* edit);

// Width a line edit needs, frame and margins included, to show `text` whole.
int lineEditWidthFor(const QLineEdit* edit, const QString& text);

// Sets the edit's minimum width to the widest of `values` (and of its
// current minimum): a field shows every value it is meant to take.
void fitWidthToValues(QLineEdit* edit, const QStringList& values);

// The window takes `drawn` as its least size and grows to its layout's
// minimum size, now and whenever its layout changes; `fixed` keeps the user
// from resizing it (the size is then exactly the larger of the two).
void growToFit(QWidget* window, QSize drawn, bool fixed);

// Columns sized to their contents, `stretchColumn` taking the rest.
void fitColumns(QHeaderView* header, int stretchColumn);

// Width the view needs to show every shown column whole beside a vertical
// scroll bar; fitWidthToColumns makes it the view's minimum width (call it
// again when the rows change).
int columnsWidth(const QTreeView* view);
void fitWidthToColumns(QTreeView* view);

}  // namespace corvan::ui::fit
