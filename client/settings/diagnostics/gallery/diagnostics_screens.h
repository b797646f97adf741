// The gallery entries of the diagnostics window (before and after a run)
// and of the technical report dialog.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::ui::gallery {

std::vector<Entry> diagnosticsEntries();

}  // namespace corvan::ui::gallery
