// The firewall end chooser and the firewall wizard pages in the client's
// gallery.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> firewallEntries();

}  // namespace corvan::policy_editor::gallery
