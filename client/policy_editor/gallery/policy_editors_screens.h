// The tunnel and firewall policy editors in the client's gallery: each tab
// with a stored policy loaded, and the firewall Service tab with a
// chooser's pop-up open.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> policyEditorEntries();

}  // namespace corvan::policy_editor::gallery
