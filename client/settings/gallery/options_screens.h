// The options dialog and the access rights view in the client's gallery.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::client::settings::gallery {

std::vector<ui::gallery::Entry> optionsEntries();

}  // namespace corvan::client::settings::gallery
