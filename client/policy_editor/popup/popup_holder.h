// The one open picture pop-up of a page or chooser. Opening a new one
// releases the previous; a press on the page, a tab change and a page change
// close it. Pop-ups are released with deleteLater: the release may come from
// a slot reached through the pop-up's own setPopupIndexAddress, while the
// pop-up is still inside its click handler.
#pragma once

#include <QPointer>

#include "client/policy_editor/popup/popup_window.h"

namespace corvan::policy_editor {

class PopupHolder {
public:
    PopupHolder() = default;
    PopupHolder(const PopupHolder&) = delete;
    PopupHolder& operator=(const PopupHolder&) = delete;
    ~PopupHolder() { close(); }

    // Releases the open pop-up and creates an empty, hidden one in `parent`.
    PopUpWindow* open(QWidget* parent) {
        close();
        popup_ = new PopUpWindow(parent);
        return popup_.data();
    }

    // Hides and releases the open pop-up, if any.
    void close() {
        if (popup_.isNull()) return;
        popup_->hide();
        popup_->deleteLater();
        popup_.clear();
    }

    PopUpWindow* current() const { return popup_.data(); }

private:
    QPointer<PopUpWindow> popup_;
};

}  // namespace corvan::policy_editor
