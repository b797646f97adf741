// Finding and clicking the cells of an open picture pop-up in tests.
#pragma once

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QQuickItem>
#include <QTest>
#include <QVector>

#include "client/policy_editor/popup/popup_window.h"

namespace corvan::policy_editor::testing {

// Every item below `item` (itself included) named `name`.
inline void collect(QQuickItem* item, const QString& name, QVector<QQuickItem*>& found) {
    if (item->objectName() == name) found.append(item);
    for (QQuickItem* child : item->childItems()) collect(child, name, found);
}

// Waits until the pop-up's pictures are laid out, then clicks entry `row`.
inline void clickEntry(PopUpWindow* popup, int row, int entries) {
    QElapsedTimer clock;
    clock.start();
    QVector<QQuickItem*> found;
    while (clock.elapsed() < 5000) {
        found.clear();
        if (popup->rootObject() != nullptr) collect(popup->rootObject(), QStringLiteral("popupCell"), found);
        if (found.size() == entries) break;
        QTest::qWait(10);
    }
    ASSERT_EQ(found.size(), entries);
    QTest::mouseClick(popup, Qt::LeftButton, {}, QPoint(5 + 60 * row + 30, 35));
}

}  // namespace corvan::policy_editor::testing
