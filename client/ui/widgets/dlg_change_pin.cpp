#include "client/ui/widgets/dlg_change_pin.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "client/ui/widgets/pin_level.h"
#include "common/common_tools.h"
#include "platform/secure_buffer.h"
#include "token/login_type.h"
#include "token/memory_map.h"
#include "token/module_helpers.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/usf/login_type_usf.h"

namespace corvan::ui {

namespace change_pin {

QString strengthText(int score, const QString& current) {
    if (score == 0) return QStringLiteral("Too short");
    if (score < 20) return QStringLiteral("Very weak");  // below 0 too
    if (score < 40) return QStringLiteral("Weak");
    if (score < 60) return QStringLiteral("Good");
    if (score < 80) return QStringLiteral("Strong");
    if (score <= 100) return QStringLiteral("Very strong");
    return current;
}

QString chunkStyle(int score) {
    // A score may fall below 0; the colour of such a PIN is that of 0 (an
    // out-of-range component would make no colour at all).
    const int s = std::clamp(score, 0, 100);
    return QStringLiteral("QProgressBar::chunk {background-color: rgb(%1, %2, 0)}    ")
        .arg((100 - s) * 255 / 100)
        .arg(s * 255 / 100);
}

}  // namespace change_pin

namespace {

using namespace change_pin;

constexpr std::size_t kModuleNameBytes = 32;

// A PIN's UTF-8 form, wiped when it goes. Tokens take the bytes with their
// length, the Tovi3 calls a zero-terminated text.
class PinBytes {
public:
    explicit PinBytes(const QString& text) : bytes_(text.toUtf8()) {}
    ~PinBytes() { platform::secureWipe(bytes_.data(), static_cast<std::size_t>(bytes_.size())); }
    PinBytes(const PinBytes&) = delete;
    PinBytes& operator=(const PinBytes&) = delete;

    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes_.constData()); }
    int size() const { return static_cast<int>(bytes_.size()); }
    const char* text() const { return bytes_.constData(); }
    std::string copy() const { return std::string(bytes_.constData(), static_cast<std::size_t>(bytes_.size())); }

private:
    QByteArray bytes_;
};

// Wipes a std::string copy of a PIN (short strings live inside the object).
void wipe(std::string& s) {
    platform::secureWipe(s.data(), s.capacity());
    s.clear();
}

QString moduleName(token::LoginType& module) {
    char name[kModuleNameBytes + 1] = {};
    module.GetModuleName(name);
    return QString::fromLocal8Bit(name, static_cast<int>(strnlen(name, kModuleNameBytes)));
}

QString iconFor(const QString& name) {
    if (name == QLatin1String("Manager")) return QStringLiteral(":/images/USB_RED.png");
    if (name.contains(QLatin1String("GRConfig"))) return QStringLiteral(":/images/USB_BLUE.png");
    if (name.isEmpty()) return QStringLiteral(":/images/USB_VIOLET.png");
    return QStringLiteral(":/images/USB_GREEN.png");
}

}  // namespace

DlgChangePIN::DlgChangePIN(QWidget* parent, LoginFactory factory)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      factory_(std::move(factory)),
      usfOptions_([](std::string& error, std::string& path) { return common::readModuleLessOption(error, path); }),
      moduleKind_(token::kKindTovi2) {
    scorer_ = new PinLevel(this, kScorerMinimumLength);
    initUI();
    setWindowTitle(QStringLiteral("Change PIN"));
    setWindowIcon(QIcon(QStringLiteral(":/images/changepin.png")));
    resize(350, 250);
    setModal(true);
    clearLineEdit();
}

DlgChangePIN::~DlgChangePIN() = default;

void DlgChangePIN::initUI() {
    auto* grid = new QGridLayout(this);

    auto* moduleRow = new QHBoxLayout();
    moduleLabel_ = new QLabel(QStringLiteral("Module Name: "), this);
    moduleLabel_->setMaximumWidth(100);
    moduleCombo_ = new QComboBox(this);
    moduleRow->addWidget(moduleLabel_);
    moduleRow->addWidget(moduleCombo_);
    moduleLabel_->hide();
    moduleCombo_->hide();
    grid->addLayout(moduleRow, 0, 0);

    modeBox_ = new QGroupBox(QStringLiteral("Mode"), this);
    auto* modeRow = new QHBoxLayout(modeBox_);
    changePinRadio_ = new QRadioButton(QStringLiteral("Change &PIN"), modeBox_);
    changeMasterRadio_ = new QRadioButton(QStringLiteral("Change &Master PIN(PUK)"), modeBox_);
    setPinRadio_ = new QRadioButton(QStringLiteral("&Set PIN"), modeBox_);
    for (QRadioButton* radio : {changePinRadio_, changeMasterRadio_, setPinRadio_}) {
        modeRow->addWidget(radio);
        connect(radio, &QRadioButton::clicked, this, &DlgChangePIN::PINTypeChanged);
    }
    grid->addWidget(modeBox_, 1, 0);

    auto* fieldsBox = new QGroupBox(this);
    auto* fields = new QGridLayout(fieldsBox);
    const auto makeField = [fieldsBox](const char* name) {
        auto* edit = new LineEditEye(fieldsBox);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setEchoMode(QLineEdit::Password);
        edit->setMaxLength(kPinMaxLength);
        return edit;
    };
    firstLabel_ = new QLabel(fieldsBox);
    firstEdit_ = makeField("firstPIN");
    fields->addWidget(firstLabel_, 0, 0);
    fields->addWidget(firstEdit_, 0, 1);
    auto* line = new QFrame(fieldsBox);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    fields->addWidget(line, 1, 0, 1, 2);
    newLabel_ = new QLabel(fieldsBox);
    newEdit_ = makeField("newPIN");
    fields->addWidget(newLabel_, 2, 0);
    fields->addWidget(newEdit_, 2, 1);
    auto* strengthRow = new QHBoxLayout();
    strengthBar_ = new QProgressBar(fieldsBox);
    strengthBar_->setTextVisible(false);
    strengthBar_->setValue(0);
    strengthBar_->hide();
    strengthLabel_ = new QLabel(QStringLiteral("Too Short"), fieldsBox);
    strengthLabel_->setMargin(5);
    strengthLabel_->setMinimumWidth(50);
    strengthLabel_->setStyleSheet(QStringLiteral("color:green;"));
    strengthLabel_->hide();
    strengthRow->addWidget(strengthBar_);
    strengthRow->addWidget(strengthLabel_);
    fields->addLayout(strengthRow, 3, 1);
    confirmLabel_ = new QLabel(fieldsBox);
    confirmEdit_ = makeField("confirmPIN");
    fields->addWidget(confirmLabel_, 4, 0);
    fields->addWidget(confirmEdit_, 4, 1);
    connect(newEdit_, &QLineEdit::textChanged, this, &DlgChangePIN::txtNewPINChanged);
    grid->addWidget(fieldsBox, 2, 0);

    buttons_ = new QDialogButtonBox(Qt::Horizontal, this);
    okButton_ = buttons_->addButton(QStringLiteral("&OK"), QDialogButtonBox::ActionRole);
    okButton_->setDefault(true);
    cancelButton_ = buttons_->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::ActionRole);
    connect(okButton_, &QPushButton::clicked, this, &DlgChangePIN::changePIN);
    connect(cancelButton_, &QPushButton::clicked, this, &QWidget::close);
    grid->addWidget(buttons_, 3, 0);
}

std::unique_ptr<token::LoginType> DlgChangePIN::make(int kind) {
    if (factory_) return factory_(kind);
    if (kind == token::kKindTovi3) return std::make_unique<token::LoginTypeTovi3>();
    return std::make_unique<token::LoginTypeTovi2>();
}

int DlgChangePIN::countModules() {
    module_ = make(token::kKindTovi2);
    int count = module_->GetModuleCount();
    if (count == 0) {
        module_ = make(token::kKindTovi3);
        count = module_->GetModuleCount();
    }
    return count;
}

// ---- slots ----

void DlgChangePIN::clearLineEdit() {
    changePinRadio_->setChecked(true);
    newEdit_->clearSecret();
    firstEdit_->clearSecret();
    confirmEdit_->clearSecret();
    changePinRadio_->setFocus();
}

void DlgChangePIN::PINTypeChanged() {
    // The fields first: emptying the new-PIN field updates the strength
    // display, which this mode change hides.
    firstEdit_->clearSecret();
    newEdit_->clearSecret();
    confirmEdit_->clearSecret();
    strengthBar_->hide();
    strengthLabel_->hide();

    const bool tovi3 = moduleKind_ == token::kKindTovi3;
    if (changeMasterRadio_->isChecked()) {
        firstLabel_->setText(tovi3 ? QStringLiteral("PUK PIN: ") : QStringLiteral("Master PIN: "));
        newLabel_->setText(tovi3 ? QStringLiteral("New PUK PIN: ") : QStringLiteral("New Master PIN: "));
        confirmLabel_->setText(tovi3 ? QStringLiteral("Confirm PUK PIN: ") : QStringLiteral("Confirm Master PIN: "));
    } else if (setPinRadio_->isChecked()) {
        firstLabel_->setText(tovi3 ? QStringLiteral("PUK PIN: ") : QStringLiteral("Master PIN: "));
        newLabel_->setText(QStringLiteral("New PIN: "));
        confirmLabel_->setText(QStringLiteral("Confirm PIN: "));
    } else {
        firstLabel_->setText(QStringLiteral("PIN: "));
        newLabel_->setText(QStringLiteral("New PIN: "));
        confirmLabel_->setText(QStringLiteral("Confirm PIN: "));
    }
}

void DlgChangePIN::show() {
    if (tokenTaken_) tokenTaken_();
    clearLineEdit();
    strengthBar_->hide();
    strengthLabel_->hide();
    usfError_.clear();
    usfPath_.clear();

    usfMode_ = usfOptions_(usfError_, usfPath_);
    if (usfMode_) {
        if (module_) module_->CloseDevice();
        if (!usfError_.empty()) {
            notify(this, MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("USF File info read error[%1]").arg(QString::fromLocal8Bit(usfError_.c_str())));
            return;
        }
        changeMasterRadio_->setEnabled(false);
        setPinRadio_->setEnabled(false);
        setModuleNumber(0);
    } else {
        changeMasterRadio_->setEnabled(true);
        setPinRadio_->setEnabled(true);
        checkMultiModule();
    }
    PINTypeChanged();
    QDialog::show();
}

void DlgChangePIN::checkMultiModule() {
    module_.reset();
    moduleCombo_->clear();
    moduleKind_ = token::kKindTovi2;
    const int count = countModules();
    if (count != 0 && module_->GetType() == token::kKindTovi3) moduleKind_ = token::kKindTovi3;

    for (int i = 0; i < count; ++i) {
        if (module_->OpenDevice(i) != 0) continue;
        if (module_->HasSavedPIN() == 0) {
            // A token keeping a saved PIN ends the listing: the rows so far
            // stay and the module row keeps its visibility.
            module_->CloseDevice();
            module_.reset();
            return;
        }
        setModuleName(i);
        module_->CloseDevice();
    }
    setModuleNumber(count);
    module_.reset();
}

QString DlgChangePIN::rowText(const QString& name) const {
    return name.isEmpty() ? QString::fromLatin1(kNoNameModule) : name;
}

void DlgChangePIN::setModuleName(int index) {
    if (!module_) return;
    const QString name = moduleName(*module_);
    moduleCombo_->addItem(QIcon(iconFor(name)), rowText(name), index);
}

void DlgChangePIN::setModuleNumber(int count) {
    if (count < 0) return;
    const bool several = count > 1;
    moduleLabel_->setVisible(several);
    moduleCombo_->setVisible(several);
}

bool DlgChangePIN::checkValidity() {
    if (firstEdit_->text().isEmpty() || newEdit_->text().isEmpty() || confirmEdit_->text().isEmpty()) {
        notify(this, MessageKind::Critical, QStringLiteral("Error"), QStringLiteral("Please enter all field."));
        return false;
    }
    if (newEdit_->text() != confirmEdit_->text()) {
        notify(this, MessageKind::Critical, QStringLiteral("Error"), QStringLiteral("New PIN and confirm not match."));
        return false;
    }
    return true;
}

void DlgChangePIN::txtNewPINChanged() {
    strengthBar_->show();
    strengthLabel_->show();
    const int score = scorer_->getScore(newEdit_->text(), kStrengthMinimumLength);
    // The bar ignores values outside its range; a negative score shows empty.
    strengthBar_->setValue(std::max(score, 0));
    strengthBar_->setStyleSheet(chunkStyle(score));
    strengthLabel_->setText(strengthText(score, strengthLabel_->text()));
}

int DlgChangePIN::getPasswordPolicy(QString* text) { return getPasswordPolicy(text, nullptr); }

int DlgChangePIN::getPasswordPolicy(QString* text, token::LoginTypeUSF* usf) {
    token::LoginType* source = usfMode_ ? static_cast<token::LoginType*>(usf) : module_.get();
    if (source == nullptr) return kPolicyUnreadable;
    PinPolicy read = policy_;
    const int rc = usfMode_ ? source->GetPINPolicy(read.bytes.data())
                            : source->ReadFreeMemory(token::kMemPinPolicy, static_cast<int>(read.bytes.size()),
                                                     read.bytes.data());
    if (rc != 0) return kPolicyUnreadable;
    policy_ = read;
    if (policy_.minimumLength() > kPolicyMaxMinimumLength) policy_.voidRules();

    const QString pin = newEdit_->text();
    const int minimum = policy_.minimumLength();
    int result = kPolicyPassed;
    if (minimum != 0 && pin.size() < minimum) {
        result = kPolicyTooShort;
    } else {
        const int score = scorer_->getScore(pin, minimum);
        if (score < (policy_.complexityRequired() ? kComplexScore : 1)) result = kPolicyNotComplex;
    }
    if (result == kPolicyPassed) return result;
    source->CloseDevice();
    if (text != nullptr) {
        *text = result == kPolicyTooShort
                    ? QStringLiteral("The PIN you entered doesn't meet PIN policy requirements.\nTry one that's "
                                     "longer(%1 characters).")
                          .arg(minimum)
                    : QStringLiteral("The PIN you entered doesn't meet PIN policy requirements.\nTry one that's "
                                     "more complex.");
    }
    return result;
}

bool DlgChangePIN::isFileChangedPIN(QString* result, token::LoginTypeUSF* usf) {
    usf->SetFileName(usfPath_.c_str());
    const int rc = usf->OpenDevice(0);
    if (rc != 0) {
        *result = QStringLiteral("Open USF file failed. Error code[%1]").arg(rc);
        return false;
    }
    if (getPasswordPolicy(result, usf) != kPolicyPassed) return false;

    const PinBytes first(firstEdit_->text());
    const PinBytes fresh(newEdit_->text());
    std::string oldPin = first.copy();
    std::string newPin = fresh.copy();
    std::string message;
    token::setSourceUSF(usf);
    const bool changed = token::changeUSFPIN(oldPin, newPin, usfPath_, message, policy_.packed());
    // The source is this call's object, which goes after it.
    token::setSourceUSF(nullptr);
    wipe(oldPin);
    wipe(newPin);
    *result = QString::fromLocal8Bit(message.c_str());
    return changed;
}

void DlgChangePIN::changeUsf() {
    if (!changePinRadio_->isChecked()) {
        notify(this, MessageKind::Critical, QStringLiteral("Error"),
               QStringLiteral("USF file does not support this type of change PIN"));
        return;
    }
    QString result;
    auto usf = std::make_unique<token::LoginTypeUSF>();
    if (isFileChangedPIN(&result, usf.get())) {
        notify(this, MessageKind::Information, QStringLiteral("Info"), QStringLiteral("PIN changed successfully."));
        usf->CloseDevice();
        usf.reset();
        hide();
        return;
    }
    notify(this, MessageKind::Critical, QStringLiteral("Error"), QStringLiteral("Setting User PIN failed.\n%1").arg(result));
    usf->CloseDevice();
}

bool DlgChangePIN::isChosenModule(int index, const QString& name) const {
    // By index and name together: two tokens of one name are told apart by
    // their index, a token that moved to another index by its name.
    return moduleCombo_->currentIndex() >= 0 && moduleCombo_->currentData().toInt() == index &&
           moduleCombo_->currentText() == rowText(name);
}

// The calls of each mode and kind, in order, with the texts they leave:
//
//   mode          kind  calls                                   failure text / box
//   Change PIN    any   policy check on the new PIN             box "Setting User PIN failed.\n<policy>", return
//                 any   VerifyUserPIN(first)                    "PIN is incorrect."
//                 2     SetUserPIN(new)                         "Setting user PIN failed."
//                 3     ChangeUserPIN(first, new)               "Setting User PIN failed."
//                 then: box "PIN changed successfully.", flag 1800 := 0 ("Error updating module.")
//   Master PIN    2     VerifyMasterPIN(first), SetMasterPIN    "Master PIN is incorrect." / "Setting master PIN failed."
//                 3     ChangePUK(first, new)                   box "Setting PUK PIN failed." at once, no text
//   Set PIN       2     VerifyMasterPIN(first), SetUserPIN(new) "Master PIN is incorrect." / "Setting user PIN failed."
//                 3     UnblockUserPIN(first, new)              "Setting user PIN failed"
//
// A failure's text is kept as the error and the loop goes on to the next
// module; a success ends the loop.
void DlgChangePIN::changeOnModule(int index, int count, bool& failed, QString& error, bool& leave,
                                  bool& policyStop) {
    token::LoginType& m = *module_;
    const int rc = m.OpenDevice(index);
    if (rc != 0) {
        failed = true;
        error = QStringLiteral("Open device failed. Error code[%1]").arg(rc);
        return;
    }
    if (!isChosenModule(index, moduleName(m))) {
        m.CloseDevice();
        return;
    }
    const int kind = m.GetType();
    const PinBytes first(firstEdit_->text());
    const PinBytes fresh(newEdit_->text());
    const auto fail = [&](const char* text) {
        failed = true;
        error = QString::fromLatin1(text);
        m.CloseDevice();
    };
    const auto info = [this](const char* text) {
        notify(this, MessageKind::Information, QStringLiteral("Info"), QString::fromLatin1(text));
    };

    if (changePinRadio_->isChecked()) {
        QString policyText;
        if (getPasswordPolicy(&policyText) != kPolicyPassed) {
            notify(this, MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Setting User PIN failed.\n%1").arg(policyText));
            policyStop = true;
            return;
        }
        if (m.VerifyUserPIN(first.data(), first.size()) != 0) return fail("PIN is incorrect.");
        if (kind == token::kKindTovi2 && m.SetUserPIN(fresh.data(), fresh.size()) != 0)
            return fail("Setting user PIN failed.");
        if (kind == token::kKindTovi3 && m.ChangeUserPIN(first.text(), fresh.text()) != 0)
            return fail("Setting User PIN failed.");
        failed = false;
        info("PIN changed successfully.");
        const std::uint8_t cleared = 0;
        if (m.WriteMemory(token::kMemForcePinChange, 1, &cleared) != 0)
            notify(this, MessageKind::Critical, QStringLiteral("Error"), QStringLiteral("Error updating module."));
        m.CloseDevice();
        leave = true;
        return;
    }

    const char* success = nullptr;
    if (changeMasterRadio_->isChecked()) {
        if (kind == token::kKindTovi2) {
            if (m.VerifyMasterPIN(first.data(), first.size()) != 0) return fail("Master PIN is incorrect.");
            if (m.SetMasterPIN(fresh.data(), fresh.size()) != 0) return fail("Setting master PIN failed.");
            success = "Master PIN changed successfully.";
        } else if (kind == token::kKindTovi3) {
            if (m.ChangePUK(first.text(), fresh.text()) != 0) {
                notify(this, MessageKind::Critical, QStringLiteral("Error"), QStringLiteral("Setting PUK PIN failed."));
                m.CloseDevice();
                return;
            }
            success = "PUK PIN changed successfully.";
        }
    } else if (setPinRadio_->isChecked()) {
        if (kind == token::kKindTovi2) {
            if (m.VerifyMasterPIN(first.data(), first.size()) != 0) return fail("Master PIN is incorrect.");
            if (m.SetUserPIN(fresh.data(), fresh.size()) != 0) return fail("Setting user PIN failed.");
        } else if (kind == token::kKindTovi3) {
            if (m.UnblockUserPIN(first.text(), fresh.text()) != 0) return fail("Setting user PIN failed");
        }
        success = "PIN changed successfully.";
    } else {
        m.CloseDevice();
        return;
    }
    if (success != nullptr) info(success);
    failed = false;
    m.CloseDevice();
    if (count == 1) hide();
    leave = true;
}

void DlgChangePIN::changePIN() {
    if (!checkValidity()) return;
    module_.reset();
    if (usfMode_) {
        changeUsf();
        return;
    }
    const int count = countModules();
    if (count == 0) {
        notify(this, MessageKind::Critical, QStringLiteral("Error"), QStringLiteral("Module not found."));
        return;
    }
    bool failed = false;
    QString error;
    for (int i = 0; i < count; ++i) {
        bool leave = false;
        bool policyStop = false;
        changeOnModule(i, count, failed, error, leave, policyStop);
        if (policyStop) return;
        if (leave) break;
    }
    if (failed)
        notify(this, MessageKind::Critical, QStringLiteral("Error"), error);
    else
        clearLineEdit();
    if (count == 1) hide();
}

void DlgChangePIN::hideEvent(QHideEvent* event) {
    firstEdit_->clearSecret();
    newEdit_->clearSecret();
    confirmEdit_->clearSecret();
    QDialog::hideEvent(event);
}

}  // namespace corvan::ui
