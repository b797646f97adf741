// GClientDlgLogin: the dialog through which a user starts a session in the
// GUI. moduleInit() makes the window's current login object (a User Security
// File when ModuleLess selects one, else a Tovi2 object, else a Tovi3 one);
// showIt() lists the attached tokens and the chosen token's zones, logs in at
// once with a token's saved PIN, and shows the dialog; Login verifies the PIN
// and hands the login object, the PIN, the host names and the zone to the
// session core through toviLogined.
//
// PINs reach the token or file as their whole UTF-8 form with its length in
// bytes. The PIN stays in the dialog on the token roads (toviLogined carries
// an empty text, the core does not use it); a User Security File's PIN goes
// to the core, which derives the file's key again before each reconnect. The
// PIN field is cleared right after each verification.
//
// The token logged in with is the one whose row is chosen, found by the row's
// data (the token's index), whatever the rows' order.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <string>

#include "client/core/settings/registry_settings.h"
#include "client/core/settings/saved_pin_key.h"

class QCheckBox;
class QComboBox;
class QCommandLinkButton;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;

namespace corvan::token {
class LoginType;
}

namespace corvan::ui {

class GClientBase;
class LineEditEye;

inline constexpr const char* kClientVersionText = "4.7.2.3473";
inline constexpr int kModuleBalloonMs = 45000;

namespace login_text {
inline constexpr const char* kNoModuleAttached = "Module not found.\nPlease attach the module and then try again.";
inline constexpr const char* kUsfHostToHost = "Login to module for this login type is invalid.";
inline constexpr const char* kUsfOpenFailed = "Opening User Security File failed [%1].";
inline constexpr const char* kModuleNotFound = "Module not found.";
inline constexpr const char* kNoZone = "There is not any zone exists on the module.";
inline constexpr const char* kEnterPin = "Please enter PIN.";
inline constexpr const char* kNoHostName = "Hostname does not exist.";
inline constexpr const char* kPinBlocked = "Your PIN is blocked.";
inline constexpr const char* kModuleError = "Error finding %1 module.";
inline constexpr const char* kRetriesLeft =
    "Your PIN will be blocked after [%1] more unsuccessful retries.\nRepeated failure may lock the token.";
inline constexpr const char* kWrongPin = "The entered PIN is incorrect.\n Repeated failure may lock the token.";
inline constexpr const char* kServerModule = "The module type is neither Client nor Manager.[Server Module]";
inline constexpr const char* kWrongSavedPin = "The saved PIN is incorrect.\nRepeated failure may lock the module.";
inline constexpr const char* kBadHostName = "Please enter correct hostname.";
}  // namespace login_text

// The host-name rule: at most 255 characters; labels of 1 to 63 letters,
// digits and single inner hyphens, separated by single dots, an optional
// final dot.
bool isValidHostName(const QString& name);

class GClientDlgLogin : public QDialog {
    Q_OBJECT

public:
    using SavedPinKeySource = std::function<std::optional<client::settings::SavedPinKey>()>;

    // `savedPinKey` gives the installation's saved-PIN key when a token
    // keeps a saved PIN (by default corvan.conf's [client] saved_pin_key).
    explicit GClientDlgLogin(GClientBase* window, SavedPinKeySource savedPinKey = {});
    ~GClientDlgLogin() override;

    void setSavedPinKeySource(SavedPinKeySource source) { savedPinKey_ = std::move(source); }
    bool usfMode() const { return usfMode_; }
    QComboBox* moduleCombo() const { return moduleCombo_; }
    QComboBox* zoneCombo() const { return zoneCombo_; }
    QLabel* moduleLabel() const { return moduleLabel_; }
    QLabel* zoneLabel() const { return zoneLabel_; }
    QLineEdit* pinField() const;
    QCheckBox* hostToHost() const { return h2hCheck_; }
    QGroupBox* hostNameGroup() const { return hostGroup_; }
    QListWidget* hostList() const { return hostList_; }
    QCommandLinkButton* hostNameButton() const { return hostButton_; }
    QPushButton* loginButton() const { return okButton_; }

Q_SIGNALS:
    void toviLogined(corvan::token::LoginType* login, const QString& pin, const QStringList& hostNames, int zone);
    void adminLoginSIG(bool manager);
    void managerLogin(bool manager);

public Q_SLOTS:
    void moduleInit();
    void showIt();
    int guiSetConfigFromLoginType();
    void setIconinModuleName(corvan::token::LoginType* module, int index);
    void RefreshZones();
    void btnOKClicked();
    bool Login();
    bool combModuleNameChecker(corvan::token::LoginType* module, int index);
    QStringList readConnectTypeHostName();
    void ReadHostNames();
    void ListChange(QListWidgetItem* item);
    void changeConnectionType(bool ticked);
    void showConnectionTypeList(bool ticked);
    void disableDlgLoginItems();

private:
    token::LoginType* login() const;
    void error(const QString& text);
    bool readSelectedModuleZones(token::LoginType& module);
    bool readModuleZones(token::LoginType& module);
    bool loginUsf();
    bool loginToken();
    bool loginSavedPin(token::LoginType& module, int index);
    void started(token::LoginType& module, int index, const QStringList& hostNames);
    int currentZone() const;
    QChar zoneDigit() const;
    void fitToRows();
    void saveH2HLoginStatus(bool on);
    bool readH2HLoginStatus();

    GClientBase* window_;
    SavedPinKeySource savedPinKey_;
    client::settings::RegistrySettings hostSettings_;
    client::settings::RegistrySettings optionSettings_;
    bool manager_ = false;
    bool usfMode_ = false;
    std::string status_;
    std::string usfPath_;

    QLabel* moduleLabel_ = nullptr;
    QComboBox* moduleCombo_ = nullptr;
    QFrame* line_ = nullptr;
    QLabel* zoneLabel_ = nullptr;
    QComboBox* zoneCombo_ = nullptr;
    LineEditEye* pin_ = nullptr;
    QCheckBox* h2hCheck_ = nullptr;
    QGroupBox* hostGroup_ = nullptr;
    QListWidget* hostList_ = nullptr;
    QCommandLinkButton* hostButton_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace corvan::ui
