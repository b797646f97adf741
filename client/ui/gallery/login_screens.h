// The login dialog's gallery entries: token mode with two tokens and their
// zones, User Security File mode, the host names shown, host-to-host mode.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::ui::gallery {

std::vector<Entry> loginEntries();

}  // namespace corvan::ui::gallery
