// The policy editor's screens in the client's gallery.
#pragma once

#include <vector>

#include "client/ui/gallery/gallery.h"

namespace corvan::policy_editor::gallery {

std::vector<ui::gallery::Entry> entries();

// The policy list's context menu and its import question.
std::vector<ui::gallery::Entry> listActionEntries();

}  // namespace corvan::policy_editor::gallery
