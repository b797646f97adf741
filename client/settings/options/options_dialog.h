// The options dialog: the client's per-user options in the registry, read
// when the dialog opens and written by OK.
//
//   ClientOptions, ClientOptions\Scripts  per-user root, through two
//       RegistrySettings accessors (the second with the fixed group of the
//       scripts key);
//   TCP_MSS   the service's key in the machine-wide root, as a DWORD; the
//       engine reads it on its ticks;
//   start at log-on   an XDG autostart entry (autostart_entry.h).
//
// OK refuses a User Security File login without an existing file and keeps
// the dialog open; otherwise it writes and closes. A failed registry write
// is not reported, as the settings store reports none. Cancel puts the
// stored style back in force; every other widget is refilled by the next
// readOptions. The style picked on the "Appearance" tab applies at once;
// Escape and the window's close button cancel as Cancel does.
#pragma once

#include <QDialog>
#include <QString>
#include <filesystem>
#include <functional>

#include "client/core/settings/registry_settings.h"

class QDialogButtonBox;
class QTabWidget;
class QVBoxLayout;

namespace corvan::client::settings {

class AuthenticTab;
class MiscellaneousTab;
class LogTab;
class AppearanceTab;

class GDlgOptions : public QDialog {
    Q_OBJECT
public:
    struct Ports {
        std::function<QString()> programPath;                    // the running program's file
        std::function<std::filesystem::path()> autostartFolder;  // where the log-on entry goes
        QString homeFolder;                                      // where file dialogs start
    };
    // The running program, autostartFolder() and the user's home folder.
    static Ports defaultPorts();

    explicit GDlgOptions(QWidget* parent = nullptr);
    GDlgOptions(QWidget* parent, Ports ports);
    ~GDlgOptions() override;

    QTabWidget* tabs() const { return tabWidget_; }
    QDialogButtonBox* buttons() const { return buttonBox_; }
    AuthenticTab* authenticTab() const { return authentic_; }
    MiscellaneousTab* miscellaneousTab() const { return miscellaneous_; }
    LogTab* logTab() const { return log_; }
    AppearanceTab* appearanceTab() const { return appearance_; }

public Q_SLOTS:
    void initUI();
    void writeOptions();
    void readOptions();
    // False for "0" and the empty text; true for anything else, "false"
    // included (stored flags are 0 or 1).
    static bool isTrue(const QString& expression);
    QString getAuthTypeID() const;
    void setAuthType(const QString& AuthType);
    void rejectChanges();

    // Escape and the title bar's close button cancel as Cancel does, so the
    // style picked and not saved never outlives the dialog.
    void reject() override;

private:
    // Selects the stored style ("Plastique" when none is stored): the entry
    // of that exact name, else of that name in another case; selecting it
    // puts it in force. With no such entry (the style is not installed) no
    // entry is selected and the style in force when the dialog opened
    // comes back.
    void selectStoredStyle();

    QTabWidget* tabWidget_ = nullptr;
    QDialogButtonBox* buttonBox_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    AuthenticTab* authentic_ = nullptr;
    AppearanceTab* appearance_ = nullptr;
    MiscellaneousTab* miscellaneous_ = nullptr;
    LogTab* log_ = nullptr;
    RegistrySettings options_;
    RegistrySettings scripts_;
    Ports ports_;
    QString styleAtOpening_;
};

}  // namespace corvan::client::settings
