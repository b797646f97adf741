// The gallery's screens of the new-policy wizard: every page of a
// host-to-host, a subnet-to-subnet and a firewall run, filled in.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> wizardEntries();

}  // namespace corvan::policy_editor::gallery
