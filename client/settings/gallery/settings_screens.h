// The settings dialogs' screens in the client's gallery.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::client::settings::gallery {

std::vector<ui::gallery::Entry> entries();

}  // namespace corvan::client::settings::gallery
