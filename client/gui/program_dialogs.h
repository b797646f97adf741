// The program's set of the main window's settings, diagnostics and
// policy-editor dialogs (window_dialogs.h): the network settings, options,
// technical report, diagnostics, module converter, modern policies and
// server access policies dialogs, and the wiring rows they take part in.
#pragma once

#include "client/ui/window/window_dialogs.h"

class QWidget;

namespace corvan::client::settings {
class GClientDlgSetting;
class GDlgOptions;
class GDlgModuleConvertor;
class AccessControl;
}  // namespace corvan::client::settings

namespace corvan::policy_editor {
class DlgModernPolicy;
}

namespace corvan::client::diagnostics {
class GDlgDiagnostics;
class GDlgTechReport;
}

namespace corvan::gui {

class ProgramDialogs final : public ui::WindowDialogs {
public:
    void create(Dialog dialog, QWidget* window) override;
    void connectRow(int row, const ui::WindowParts& parts) override;
    void showModernPolicies(token::LoginType* login) override;
    void showNetworkSettings(token::LoginType* login) override;

    QWidget* dialog(Dialog which) const;

private:
    // Children of the window, which deletes them.
    client::settings::GClientDlgSetting* networkSettings_ = nullptr;
    client::settings::GDlgOptions* options_ = nullptr;
    client::diagnostics::GDlgTechReport* techReport_ = nullptr;
    client::diagnostics::GDlgDiagnostics* diagnostics_ = nullptr;
    client::settings::GDlgModuleConvertor* convertor_ = nullptr;
    policy_editor::DlgModernPolicy* modernPolicy_ = nullptr;
    client::settings::AccessControl* accessControl_ = nullptr;
};

ui::WindowDialogsFactory programDialogsFactory();

// The server access policies dialog on the session's rule list.
client::settings::AccessControl* newAccessControl(QWidget* parent);

}  // namespace corvan::gui
