#include "client/gui/program_dialogs.h"

#include <QAction>

#include "client/policy_editor/modern/dlg_modern_policy.h"
#include "client/policy_editor/modern/modern_policy_wiring.h"
#include "client/settings/converter/module_convertor_dialog.h"
#include "client/settings/diagnostics/diagnostics_dialog.h"
#include "client/settings/diagnostics/tech_report_dialog.h"
#include "client/settings/network/network_settings_dialog.h"
#include "client/settings/options/access_control.h"
#include "client/settings/options/options_dialog.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "client/ui/window/session_core.h"
#include "common/settings.h"

namespace corvan::gui {

namespace {

using client::diagnostics::GDlgDiagnostics;
using client::diagnostics::GDlgTechReport;
using client::settings::AccessControl;
using client::settings::GClientDlgSetting;
using client::settings::GDlgModuleConvertor;
using client::settings::GDlgOptions;
using policy_editor::DlgModernPolicy;

// The diagnostics read the installation's configuration; without one they
// run on the defaults.
client::diagnostics::DiagnosticsConfig installedDiagnosticsConfig() {
    try {
        return client::diagnostics::diagnosticsConfig(common::Settings::loadDefault());
    } catch (const common::SettingsError&) {
        return client::diagnostics::diagnosticsConfig(common::Settings());
    }
}

}  // namespace

void ProgramDialogs::create(Dialog dialog, QWidget* window) {
    switch (dialog) {
        case Dialog::kNetworkSettings:
            networkSettings_ = new GClientDlgSetting(window);
            break;
        case Dialog::kOptions:
            options_ = new GDlgOptions(window);
            break;
        case Dialog::kTechReport:
            techReport_ = new GDlgTechReport(window);
            break;
        case Dialog::kDiagnostics: {
            auto config = installedDiagnosticsConfig();
            diagnostics_ = new GDlgDiagnostics(window, client::diagnostics::linuxDiagnosticsSources(config.packetFilter),
                                               config.settings);
            break;
        }
        case Dialog::kModuleConvertor:
            convertor_ = new GDlgModuleConvertor(window);
            break;
        case Dialog::kModernPolicy:
            modernPolicy_ = new DlgModernPolicy(window);
            break;
        case Dialog::kAccessControl:
            accessControl_ = newAccessControl(window);
            break;
    }
}

void ProgramDialogs::connectRow(int row, const ui::WindowParts& parts) {
    ui::GDlgEnterPIN* pin = parts.enterPin;
    switch (row) {
        case 6:
            QObject::connect(parts.moduleConvertorAct, &QAction::triggered, convertor_, &GDlgModuleConvertor::SlotShow);
            break;
        case 24:
            QObject::connect(pin, &ui::GDlgEnterPIN::toviLogined, networkSettings_, &GClientDlgSetting::showIt);
            break;
        case 26:
            QObject::connect(pin, &ui::GDlgEnterPIN::adminLoginSIG, networkSettings_,
                             &GClientDlgSetting::setNewZoneDisable);
            break;
        case 29:
            QObject::connect(parts.optionsAct, &QAction::triggered, options_, &GDlgOptions::readOptions);
            break;
        case 34:
            QObject::connect(parts.techReportAct, &QAction::triggered, techReport_, &QWidget::show);
            break;
        case 35:
            QObject::connect(parts.diagnoseAct, &QAction::triggered, diagnostics_, &GDlgDiagnostics::diagDialog);
            break;
        case 36:
            QObject::connect(parts.serverAccessPoliciesAct, &QAction::triggered, accessControl_,
                             &AccessControl::accessControlDialogShow);
            break;
        case 37:
            QObject::connect(networkSettings_, &GClientDlgSetting::moduleDettach, networkSettings_, &QWidget::close);
            break;
        case 40:  // with 41: the PIN request and the login it hands back
            policy_editor::connectPinDialog(modernPolicy_, pin);
            break;
        case 42:
            QObject::connect(parts.core, &ui::SessionCore::changeLoginStatusSig, modernPolicy_,
                             &DlgModernPolicy::changeLoginStatus);
            break;
        default:
            break;
    }
}

void ProgramDialogs::showModernPolicies(token::LoginType* login) { modernPolicy_->showModernPolicies(login); }

void ProgramDialogs::showNetworkSettings(token::LoginType* login) { networkSettings_->showIt(login); }

QWidget* ProgramDialogs::dialog(Dialog which) const {
    switch (which) {
        case Dialog::kNetworkSettings:
            return networkSettings_;
        case Dialog::kOptions:
            return options_;
        case Dialog::kTechReport:
            return techReport_;
        case Dialog::kDiagnostics:
            return diagnostics_;
        case Dialog::kModuleConvertor:
            return convertor_;
        case Dialog::kModernPolicy:
            return modernPolicy_;
        case Dialog::kAccessControl:
            return accessControl_;
    }
    return nullptr;
}

ui::WindowDialogsFactory programDialogsFactory() {
    return [] { return std::make_unique<ProgramDialogs>(); };
}

}  // namespace corvan::gui
