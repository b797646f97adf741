// The gallery entries of the service page (tunnel, firewall wizard and
// firewall editor uses) and the new service dialog.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> serviceEntries();

}  // namespace corvan::policy_editor::gallery
