// The gallery entries of the security profile page and the new security
// profile dialog.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> securityEntries();

}  // namespace corvan::policy_editor::gallery
