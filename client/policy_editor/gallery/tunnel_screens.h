// The tunnel ends page in the client's gallery.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> tunnelEntries();

}  // namespace corvan::policy_editor::gallery
