// WindowDialogs: the dialogs of the settings, diagnostics and policy-editor
// sides that the main window builds at start-up and keeps for its life.
//
// Those dialogs live in libraries that build on this one, so the window
// reaches them through this interface: the program gives the window a
// factory of the real set (client/gui/program_dialogs.h); tests give a
// recording set or none. Without a set the actions whose receiver is one of
// these dialogs open nothing.
//
// The window calls, on the GUI thread:
//   create(dialog, window)    during its dialog step, once per dialog, in
//                             the window's order, with the window as the
//                             dialog's parent
//   connectRow(row, parts)    while it makes its wiring table, for each
//                             row the set makes, in table order (the rows
//                             whose sender or receiver is one of its
//                             dialogs: kSetRows)
//   showModernPolicies(login) the Modern Policies action
//   showNetworkSettings(login) Network Settings in User Security File mode
//                             once the file is open
#pragma once

#include <array>
#include <functional>
#include <memory>

class QAction;
class QWidget;

namespace corvan::token {
class LoginType;
}

namespace corvan::ui {

class GDlgEnterPIN;
class SessionCore;

// What of the window the set's rows connect to (the window's header is
// built without Qt's keywords, the dialogs' headers with them).
struct WindowParts {
    QWidget* window = nullptr;
    QAction* moduleConvertorAct = nullptr;
    QAction* optionsAct = nullptr;
    QAction* techReportAct = nullptr;
    QAction* diagnoseAct = nullptr;
    QAction* serverAccessPoliciesAct = nullptr;
    GDlgEnterPIN* enterPin = nullptr;
    SessionCore* core = nullptr;
};

class WindowDialogs {
public:
    enum class Dialog {
        kNetworkSettings,
        kOptions,
        kTechReport,
        kDiagnostics,
        kModuleConvertor,
        kModernPolicy,
        kAccessControl,
    };
    // The wiring table's rows the set makes.
    static constexpr std::array<int, 11> kSetRows{6, 24, 26, 29, 34, 35, 36, 37, 40, 41, 42};

    virtual ~WindowDialogs() = default;
    virtual void create(Dialog dialog, QWidget* window) = 0;
    virtual void connectRow(int row, const WindowParts& parts) = 0;
    virtual void showModernPolicies(token::LoginType* login) = 0;
    virtual void showNetworkSettings(token::LoginType* login) = 0;
};

using WindowDialogsFactory = std::function<std::unique_ptr<WindowDialogs>()>;

}  // namespace corvan::ui
