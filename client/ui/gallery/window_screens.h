// The main window's gallery entries: the connection states of its status
// row and the administrator box of a manager login.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::ui::gallery {

std::vector<Entry> windowEntries();

}  // namespace corvan::ui::gallery
