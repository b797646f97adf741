#include "client/ui/resources.h"

#include <QtGlobal>

static void initCorvanResources() {
    Q_INIT_RESOURCE(corvan);
}

namespace corvan::ui {
void initResources() {
    initCorvanResources();
}
}  // namespace corvan::ui
