// The gallery: every window and dialog of the client built in named states,
// so a person can look at them. Each entry builds a top-level widget; the
// gallery shows it, grabs it to <name>.png and deletes it.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

namespace corvan::ui::gallery {

struct Entry {
    QString name;  // file name without ".png": "<window>-<state>"
    std::function<QWidget*()> build;
};

// The entries, in the order they are grabbed. Later windows add theirs here.
std::vector<Entry> entries();

}  // namespace corvan::ui::gallery
