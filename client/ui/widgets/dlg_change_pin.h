// DlgChangePIN: the modal "Change PIN" dialog. Three modes:
//   "Change &PIN"              the user PIN of a Tovi2 or Tovi3 token or of a
//                              User Security File (USF), under the PIN policy
//   "Change &Master PIN(PUK)"  the token's master PIN (the PUK on a Tovi3)
//   "&Set PIN"                 a new user PIN after the master PIN (the way
//                              out of a blocked user PIN)
//
// The dialog works through login objects of its own, made fresh for every
// listing and every change, so a token attached while it is open is seen at
// the next change. A token change goes, in order:
//   1. field checks (nothing empty, the confirmation matches);
//   2. the module count (Tovi2 tokens, else Tovi3);
//   3. for each index: open, take the module only when it is the chosen row
//      (its index is the row's data and its name still gives the row's
//      text), then the mode's calls (changePIN's table in the .cpp);
//   4. the last failure's text, or empty fields; with one module the dialog
//      hides after every attempt.
// A user-PIN change first consults the PIN policy the session core keeps in
// token free memory 4065 (on a USF: the file's policy) and, once the new
// PIN is set, clears the forced-change flag (memory 1800) that the login
// road reads. A USF cannot be changed in place: the new file is written
// beside the old one as "New_" + its name.
//
// PINs reach the token as their whole UTF-8 form with its byte length; the
// three fields are emptied whenever the dialog hides.
#pragma once

#include <QDialog>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QComboBox;
class QDialogButtonBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace corvan::token {
class LoginType;
class LoginTypeUSF;
}  // namespace corvan::token

namespace corvan::ui {

class LineEditEye;
class PinLevel;

namespace change_pin {

inline constexpr int kPinMaxLength = 16;
inline constexpr int kStrengthMinimumLength = 5;
inline constexpr int kScorerMinimumLength = 4;
inline constexpr int kComplexScore = 60;
inline constexpr int kPolicyMaxMinimumLength = 16;

// Results of the policy check.
inline constexpr int kPolicyPassed = 0;
inline constexpr int kPolicyUnreadable = 1;
inline constexpr int kPolicyNotComplex = 2;
inline constexpr int kPolicyTooShort = 3;

inline constexpr const char* kNoNameModule = "No Name Module (Please set this)";

// The strength label's text for score s; `current` stays above 100.
QString strengthText(int score, const QString& current);
// The strength bar's chunk style sheet for score s.
QString chunkStyle(int score);

}  // namespace change_pin

// The PIN policy as the token keeps it (4 bytes): complexity required at 0,
// a byte the dialog does not read at 1, the minimum length (little-endian
// i16) at 2. A USF holds the first three bytes.
struct PinPolicy {
    std::array<std::uint8_t, 4> bytes{};

    bool complexityRequired() const { return bytes[0] != 0; }
    std::int16_t minimumLength() const {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8));
    }
    std::uint32_t packed() const {
        return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
               static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    }
    void voidRules() {
        bytes[0] = 0;
        bytes[2] = 0;
        bytes[3] = 0;
    }
};

class DlgChangePIN : public QDialog {
    Q_OBJECT

public:
    // Makes the token login object of a kind (token::kKindTovi2, kKindTovi3);
    // tests give scripted tokens.
    using LoginFactory = std::function<std::unique_ptr<token::LoginType>(int kind)>;
    // Reads the User Security File options: true in USF mode, with the
    // error text and the file's path (common::readModuleLessOption).
    using UsfOptionsReader = std::function<bool(std::string& error, std::string& path)>;

    explicit DlgChangePIN(QWidget* parent = nullptr, LoginFactory factory = {});
    ~DlgChangePIN() override;

    void setUsfOptionsReader(UsfOptionsReader reader) { usfOptions_ = std::move(reader); }
    // Called when the dialog is shown: it tells the session core that a
    // settings dialog takes the token.
    void setTokenTakenNotice(std::function<void()> notice) { tokenTaken_ = std::move(notice); }

    bool usfMode() const { return usfMode_; }
    int moduleKind() const { return moduleKind_; }
    const PinPolicy& pinPolicy() const { return policy_; }

    QLabel* moduleLabel() const { return moduleLabel_; }
    QComboBox* moduleCombo() const { return moduleCombo_; }
    QRadioButton* changePinRadio() const { return changePinRadio_; }
    QRadioButton* changeMasterRadio() const { return changeMasterRadio_; }
    QRadioButton* setPinRadio() const { return setPinRadio_; }
    QLabel* firstLabel() const { return firstLabel_; }
    QLabel* newLabel() const { return newLabel_; }
    QLabel* confirmLabel() const { return confirmLabel_; }
    LineEditEye* firstEdit() const { return firstEdit_; }
    LineEditEye* newEdit() const { return newEdit_; }
    LineEditEye* confirmEdit() const { return confirmEdit_; }
    QProgressBar* strengthBar() const { return strengthBar_; }
    QLabel* strengthLabel() const { return strengthLabel_; }
    QPushButton* okButton() const { return okButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }

public Q_SLOTS:
    void clearLineEdit();
    void PINTypeChanged();
    void changePIN();
    void checkMultiModule();
    void setModuleName(int index);
    void setModuleNumber(int count);
    bool checkValidity();
    bool isFileChangedPIN(QString* result, token::LoginTypeUSF* usf);
    void show();
    void txtNewPINChanged();
    int getPasswordPolicy(QString* text, token::LoginTypeUSF* usf);
    int getPasswordPolicy(QString* text);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void initUI();
    std::unique_ptr<token::LoginType> make(int kind);
    // Counts the attached tokens into module_: Tovi2, else Tovi3.
    int countModules();
    bool isChosenModule(int index, const QString& name) const;
    QString rowText(const QString& name) const;
    void changeOnModule(int index, int count, bool& failed, QString& error, bool& leave, bool& policyStop);
    void changeUsf();

    LoginFactory factory_;
    UsfOptionsReader usfOptions_;
    std::function<void()> tokenTaken_;
    PinPolicy policy_;
    std::unique_ptr<token::LoginType> module_;
    int moduleKind_;
    PinLevel* scorer_ = nullptr;
    bool usfMode_ = false;
    std::string usfError_;
    std::string usfPath_;

    QLabel* moduleLabel_ = nullptr;
    QComboBox* moduleCombo_ = nullptr;
    QGroupBox* modeBox_ = nullptr;
    QRadioButton* changePinRadio_ = nullptr;
    QRadioButton* changeMasterRadio_ = nullptr;
    QRadioButton* setPinRadio_ = nullptr;
    QLabel* firstLabel_ = nullptr;
    QLabel* newLabel_ = nullptr;
    QLabel* confirmLabel_ = nullptr;
    LineEditEye* firstEdit_ = nullptr;
    LineEditEye* newEdit_ = nullptr;
    LineEditEye* confirmEdit_ = nullptr;
    QProgressBar* strengthBar_ = nullptr;
    QLabel* strengthLabel_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace corvan::ui
