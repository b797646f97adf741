// The modern-policies dialog's screens in the client's gallery.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> modernEntries();

}  // namespace corvan::policy_editor::gallery
