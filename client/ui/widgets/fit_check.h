// The clipping check: does a shown window show all of its own content?
//
// Walks every visible widget of the window and reports, by font metrics
// against the rectangle the widget really has on screen (its own rectangle
// cut by every parent's):
//   - a label, button, check box, radio button, group box title, tab, combo
//     box or line edit whose text (an edit's text or placeholder against its
//     text area) is wider or taller than the room it has, word wrap taken
//     into account, or that shows an elided text ("…");
//   - a header section or an item view cell narrower than its text;
//   - a widget that reaches outside its parent or its window, and two
//     widgets of one layout that overlap;
//   - a horizontal scroll bar, and a vertical one that only the horizontal
//     one made necessary.
// A widget whose property "fitCheckSkip" is true is left out with its
// children (a picture view drawn on purpose past its edges).
//
// The gallery runs it on every state it draws; the result names the widget
// as "objectName / Class / "text"".
#pragma once

#include <QString>
#include <QVector>

class QWidget;

namespace corvan::ui::fit {

struct Problem {
    QString widget;  // objectName / Class / "text"
    QString what;    // what is wrong, with the sizes
};

QVector<Problem> check(const QWidget* window);

// "objectName / Class / "text"" for reports.
QString describe(const QWidget* widget);

}  // namespace corvan::ui::fit
