// MainGUI: the client started without arguments.
//
//   1. the application, which does not end when its last window closes
//      (the tray keeps the client)
//   2. single instance: "Running..." to the user's running client over its
//      local socket (<runtime folder>/client-gui.sock), 1,000 ms; delivered:
//      that client shows its window and this process ends with 0
//   3. the machine-wide lock "Corvan Client 4": held elsewhere (another
//      client, or the console unit) or not to be had: a warning box, end
//   4. the per-user lock "Corvan Client" (its result does not matter), the
//      local socket for later starts, the main window, its login dialog,
//      the event loop
//
// Both locks stay held until the process ends. The socket is the user's
// own (a private folder, a socket only its owner may open); what arrives
// on it only brings the window up.
#pragma once

#include <filesystem>
#include <string>

#include "client/ui/window/session_core.h"
#include "client/ui/window/window_dialogs.h"

namespace corvan::client::entry {

inline constexpr const char* kRunningMessage = "Running...";
inline constexpr int kRunningTimeoutMs = 1000;
inline constexpr const char* kLockHeldText =
    "Problem in loading Corvan Client.\nThis can occur if previous client has been started by service.";
// %1: the system error number.
inline constexpr const char* kLockFailedText =
    "Problem in loading Corvan Client. (GE: %1)\nThis can occur if previous client has been started by service.";

std::filesystem::path guiInstanceSocket();

// A start the user may not make at all (outside the lock group): the same
// warning box, for a user who started the client from the desktop and has
// no terminal to read the reason on. Nothing without a display to show it.
void showStartRefusal(int argc, char** argv, const std::string& text);

class MainGUI {
public:
    // dialogsFactory: the settings, diagnostics and policy-editor dialogs of
    // the main window (empty: none).
    MainGUI(int argc, char** argv, ui::SessionCoreFactory coreFactory, ui::WindowDialogsFactory dialogsFactory = {});
    // The exit status: 0.
    int run();

private:
    int argc_;
    char** argv_;
    ui::SessionCoreFactory coreFactory_;
    ui::WindowDialogsFactory dialogsFactory_;
};

}  // namespace corvan::client::entry
