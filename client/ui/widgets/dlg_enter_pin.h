// GDlgEnterPIN: asks for the token PIN before the network settings or the
// modern-policies dialog open outside a session. It lists the attached
// Tovi2 (else Tovi3) tokens, logs in at once with a PIN saved on a token,
// otherwise verifies the typed PIN on the chosen token and hands the open
// token out; with a User Security File it opens the file instead.
//
// Handed-out login objects are shared: the dialog keeps the last one it
// handed to each receiver (network settings, modern policies) until it hands
// that receiver the next, and a receiver that keeps the object longer takes
// its own reference with handedOut(). A new attempt never frees an object a
// receiver was given. The PIN field is wiped once the PIN was verified or
// refused and whenever the dialog hides.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/settings/saved_pin_key.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace corvan::token {
class LoginType;
}

namespace corvan::ui {

class LineEditEye;

inline constexpr const char* kModuleTypeAny = "Any";
inline constexpr const char* kManagerModuleName = "Manager";
inline constexpr int kPinErrorBlocked = 27011;
inline constexpr int kPinErrorNoProperModule = 4155;

class GDlgEnterPIN : public QDialog {
    Q_OBJECT

public:
    // Makes the login object of a kind (token::kKindTovi2, kKindTovi3,
    // kKindUSF); tests give scripted tokens.
    using LoginFactory = std::function<std::shared_ptr<token::LoginType>(int kind)>;
    // Reads the User Security File options: true in USF mode, with the error
    // text and the file's path (common::readModuleLessOption).
    using UsfOptionsReader = std::function<bool(std::string& error, std::string& path)>;

    explicit GDlgEnterPIN(QWidget* parent = nullptr, LoginFactory factory = {});
    ~GDlgEnterPIN() override;

    // An empty type sets "Any".
    void setModuleType(const QString& type);
    const QString& moduleType() const { return moduleType_; }
    void addModuleItem(token::LoginType* module, int index);
    // The login attempt: 0 with the accepted token open in `module`, -1 a
    // failure reported, -2 no token.
    int loginModule(std::shared_ptr<token::LoginType>& module, bool useSavedPin, int index);

    // The installation's saved-PIN key (read from corvan.conf at
    // construction); nullopt refuses saved-PIN logins.
    void setSavedPinKey(std::optional<client::settings::SavedPinKey> key) { savedPinKey_ = key; }
    void setUsfOptionsReader(UsfOptionsReader reader) { usfOptions_ = std::move(reader); }

    // The object last handed to the receiver of caller mode `caller`.
    std::shared_ptr<token::LoginType> handedOut(uint caller) const { return handedOut_[caller == 1 ? 1 : 0]; }
    bool managerFlag() const { return manager_; }
    bool usfMode() const { return usfMode_; }
    uint callerMode() const { return callerMode_; }

    QComboBox* moduleCombo() const { return moduleCombo_; }
    QLabel* moduleLabel() const { return moduleLabel_; }
    LineEditEye* pinEdit() const { return pinEdit_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

Q_SIGNALS:
    void toviLogined(corvan::token::LoginType* module);
    void adminLoginSIG(bool manager);
    void showDlgModernPolicy(corvan::token::LoginType* module);

public Q_SLOTS:
    void btnOKclicked();
    void show(uint caller);
    void show() { show(0); }

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void handOut(const std::shared_ptr<token::LoginType>& module, bool usf);
    std::shared_ptr<token::LoginType> make(int kind);
    void fitToContents();

    LoginFactory factory_;
    UsfOptionsReader usfOptions_;
    std::optional<client::settings::SavedPinKey> savedPinKey_;
    bool manager_ = false;
    QString moduleType_;
    std::shared_ptr<token::LoginType> module_;
    std::array<std::shared_ptr<token::LoginType>, 2> handedOut_;
    std::string usfError_;
    std::string usfPath_;
    bool usfMode_ = false;
    uint callerMode_ = 0;

    QLabel* moduleLabel_ = nullptr;
    QComboBox* moduleCombo_ = nullptr;
    LineEditEye* pinEdit_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace corvan::ui
