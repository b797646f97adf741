// The gallery entries of the token PIN dialog (one and two tokens), of the
// PIN change dialog (two tokens with the strength bar, master PIN, PUK, User
// Security File) and of the one-time password dialog.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::ui::gallery {

std::vector<Entry> pinEntries();

}  // namespace corvan::ui::gallery
