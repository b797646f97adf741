// corvan-client: the client program. Without arguments it is the GUI
// client (gui_main.h); with arguments the console client (console_main.h).
#include <cstdio>
#include <string>

#include "client/core/entry/client_entry.h"
#include "client/core/entry/console_main.h"
#include "client/core/entry/group_access.h"
#include "client/core/entry/gui_main.h"
#include "client/core/entry/session_binding.h"
#include "client/gui/program_dialogs.h"
#include "client/ui/window/core_adapter.h"

int main(int argc, char** argv) {
    namespace entry = corvan::client::entry;
    if (entry::asksForHelp(argc, argv)) {
        std::fputs(entry::helpText().c_str(), stdout);
        return 0;
    }
    // The PIN leaves the argument vector first thing; other accounts may
    // still have read it there since the exec (hence the warning).
    corvan::platform::SecretString pin = entry::takePinArgument(argc, argv);
    // A user outside the lock group can do nothing here: say so first.
    if (const std::string refusal = entry::groupRefusal(); !refusal.empty()) {
        std::fprintf(stderr, "corvan-client: %s\n", refusal.c_str());
        if (argc < 2) entry::showStartRefusal(argc, argv, refusal);
        return 1;
    }
    entry::buildProcessObjects();
    entry::setupLogging(argc);
    if (argc < 2) {
        entry::MainGUI gui(argc, argv, corvan::ui::coreAdapterFactory(), corvan::gui::programDialogsFactory());
        return gui.run();
    }
    entry::MainConsole console(argc, argv, std::move(pin), entry::sessionFactory());
    return console.run();
}
