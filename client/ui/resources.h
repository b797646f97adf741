// The client's compiled-in pictures (":/images/...", ":/Images/...",
// ":/frames/..."). The library is static, so programs call this once after
// creating the application object.
#pragma once

namespace corvan::ui {
void initResources();
}
