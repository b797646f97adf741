#include "client/ui/window/scripted_core.h"

namespace corvan::ui {

SessionCoreFactory ScriptedCore::factory() {
    return [](client::GClientInterface& front) -> std::unique_ptr<SessionCore> {
        return std::make_unique<ScriptedCore>(&front);
    };
}

}  // namespace corvan::ui
