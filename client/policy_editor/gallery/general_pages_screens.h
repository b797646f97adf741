// The gallery's screens of the policy type, compression, name and
// description, apply-time and advanced settings pages, each in its page
// frame inside a wizard or an editor's tab.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> generalPageEntries();

}  // namespace corvan::policy_editor::gallery
