// A page layout in its page frame, the frame placed inside a plain window as
// a wizard or an editor's tab holds it. The window has no layout of its own:
// a top-level window whose size limits follow its content makes the
// offscreen platform warn about size hints.
#pragma once

#include <QAbstractButton>
#include <QTest>
#include <QWidget>
#include <utility>

#include "client/policy_editor/frame/policy_page_creator.h"

namespace corvan::policy_editor {

template <typename Layout>
struct HostedPage {
    template <typename... Args>
    explicit HostedPage(Args&&... args) : layout(new Layout(std::forward<Args>(args)...)) {
        window.resize(640, 560);
        page = new PolicyPageCreator(layout, QStringLiteral("Title"), QString());
        page->setParent(&window);
        page->setGeometry(0, 0, 640, 560);
        window.show();
    }
    QWidget window;
    Layout* layout;
    PolicyPageCreator* page = nullptr;
};

// Clicks a radio button or tick on its indicator: a button stretched across
// a page column takes clicks only on its indicator and text, and the middle
// of a wide one lies past both.
inline void clickIndicator(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

}  // namespace corvan::policy_editor
