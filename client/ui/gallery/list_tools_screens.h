// The list tools in the client's gallery: the filter bar and the add,
// edit and delete row.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::ui::gallery {

std::vector<Entry> listToolEntries();

}  // namespace corvan::ui::gallery
