// The network settings dialog and its zone and server dialogs in the
// client's gallery.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::client::settings::gallery {

std::vector<ui::gallery::Entry> networkEntries();

}  // namespace corvan::client::settings::gallery
