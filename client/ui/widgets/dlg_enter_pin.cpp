#include "client/ui/widgets/dlg_enter_pin.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <cstring>
#include <utility>

#include "common/common_tools.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "token/login_type.h"
#include "token/module_helpers.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"
#include "token/usf/login_type_usf.h"

namespace corvan::ui {

namespace {

constexpr int kPinMaxLength = 16;
constexpr std::size_t kModuleNameBytes = 32;

QString moduleName(token::LoginType& module) {
    char name[kModuleNameBytes + 1] = {};
    module.GetModuleName(name);
    return QString::fromLocal8Bit(name, static_cast<int>(strnlen(name, kModuleNameBytes)));
}

QString iconFor(const QString& name) {
    if (name == QLatin1String(kManagerModuleName)) return QStringLiteral(":/images/USB_RED.png");
    if (name.contains(QLatin1String("GRConfig"))) return QStringLiteral(":/images/USB_BLUE.png");
    if (name.isEmpty()) return QStringLiteral(":/images/USB_VIOLET.png");
    return QStringLiteral(":/images/USB_GREEN.png");
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    notify(parent, MessageKind::Critical, title, text);
}

}  // namespace

GDlgEnterPIN::GDlgEnterPIN(QWidget* parent, LoginFactory factory)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      factory_(std::move(factory)),
      usfOptions_([](std::string& error, std::string& path) { return common::readModuleLessOption(error, path); }),
      savedPinKey_(client::settings::loadSavedPinKey()) {
    auto* grid = new QGridLayout(this);

    auto* top = new QFrame(this);
    top->setStyleSheet(QStringLiteral("background-color:white;"));
    top->setFrameShape(QFrame::StyledPanel);
    top->setMouseTracking(true);
    top->setContextMenuPolicy(Qt::NoContextMenu);
    auto* topGrid = new QGridLayout(top);
    topGrid->setHorizontalSpacing(6);
    topGrid->setVerticalSpacing(2);
    auto* picture = new QLabel(top);
    picture->setFixedSize(48, 48);
    picture->setPixmap(QPixmap(QStringLiteral(":/images/USB_BLUE.png")));
    picture->setScaledContents(true);
    topGrid->addWidget(picture, 0, 0, 3, 1);
    auto* title = new QLabel(QStringLiteral("     Corvan"), top);
    QFont bold = title->font();
    bold.setPointSize(11);
    bold.setBold(true);
    bold.setWeight(75);
    title->setFont(bold);
    topGrid->addWidget(title, 0, 1, 1, 2);
    topGrid->addWidget(
        new QLabel(QStringLiteral("           %1   %2").arg(QStringLiteral("Client"), QStringLiteral("4.7.2.3473")), top),
        1, 1, 1, 2);
    grid->addWidget(top, 0, 0, 1, 5);

    auto* middle = new QFrame(this);
    middle->setFrameShape(QFrame::StyledPanel);
    middle->setFrameShadow(QFrame::Plain);
    middle->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    auto* middleGrid = new QGridLayout(middle);
    middleGrid->setSizeConstraint(QLayout::SetFixedSize);
    moduleLabel_ = new QLabel(QStringLiteral("Module Name: "), middle);
    moduleCombo_ = new QComboBox(middle);
    middleGrid->addWidget(moduleLabel_, 0, 0);
    middleGrid->addWidget(moduleCombo_, 0, 1);
    middleGrid->addWidget(new QLabel(QStringLiteral("PIN: "), middle), 1, 0);
    pinEdit_ = new LineEditEye(middle);
    pinEdit_->setEchoMode(QLineEdit::Password);
    pinEdit_->setMaxLength(kPinMaxLength);
    pinEdit_->setMinimumWidth(200);
    middleGrid->addWidget(pinEdit_, 1, 1);
    moduleLabel_->hide();
    moduleCombo_->hide();
    grid->addWidget(middle, 1, 0, 1, 5);

    okButton_ = new QPushButton(QStringLiteral("OK"), this);
    okButton_->setDefault(true);
    cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
    grid->addWidget(okButton_, 6, 3);
    grid->addWidget(cancelButton_, 6, 4);
    connect(okButton_, &QPushButton::clicked, this, &GDlgEnterPIN::btnOKclicked);
    connect(cancelButton_, &QPushButton::clicked, this, &QWidget::hide);

    setWindowTitle(QStringLiteral("Corvan"));
    setWindowIcon(QIcon(QStringLiteral(":/Images/login.png")));
    setModal(true);
    fitToContents();
    pinEdit_->setFocus();
}

GDlgEnterPIN::~GDlgEnterPIN() = default;

// The dialog keeps a fixed size that fits the rows shown (the module row
// comes and goes with the number of tokens).
void GDlgEnterPIN::fitToContents() {
    layout()->invalidate();
    layout()->activate();
    setFixedSize(layout()->sizeHint());
}

std::shared_ptr<token::LoginType> GDlgEnterPIN::make(int kind) {
    if (factory_) return factory_(kind);
    if (kind == token::kKindTovi3) return std::make_shared<token::LoginTypeTovi3>();
    if (kind == token::kKindUSF) return std::make_shared<token::LoginTypeUSF>();
    return std::make_shared<token::LoginTypeTovi2>();
}

void GDlgEnterPIN::setModuleType(const QString& type) {
    moduleType_ = type.isEmpty() ? QString::fromLatin1(kModuleTypeAny) : type;
}

void GDlgEnterPIN::addModuleItem(token::LoginType* module, int index) {
    const QString name = moduleName(*module);
    moduleCombo_->addItem(QIcon(iconFor(name)), name.isEmpty() ? QStringLiteral("Module name not set") : name,
                          index);
}

void GDlgEnterPIN::show(uint caller) {
    callerMode_ = caller;
    pinEdit_->clearSecret();
    pinEdit_->setFocus();
    moduleCombo_->clear();
    usfError_.clear();
    usfPath_.clear();
    module_.reset();

    usfMode_ = usfOptions_(usfError_, usfPath_);
    if (usfMode_) {
        if (!usfError_.empty()) {
            critical(this, QStringLiteral("Error"),
                     QStringLiteral("USF File info read error[%1]").arg(QString::fromLocal8Bit(usfError_.c_str())));
            return;
        }
        moduleLabel_->hide();
        moduleCombo_->hide();
        fitToContents();
        module_ = make(token::kKindUSF);
        QDialog::show();
        return;
    }

    auto module = make(token::kKindTovi2);
    int count = module->GetModuleCount();
    if (count == 0) {
        module = make(token::kKindTovi3);
        count = module->GetModuleCount();
    }
    if (count != 0) {
        for (int i = 0; i < count; ++i) {
            if (module->OpenDevice(i) == 0) {
                addModuleItem(module.get(), i);
                module->CloseDevice();
            }
        }
        for (int j = 0; j < count; ++j) {
            if (module->OpenDevice(j) != 0) continue;
            if (module->HasSavedPIN() != 0) {
                module->CloseDevice();
                continue;
            }
            if (loginModule(module, true, j) == 0) {
                handOut(module, false);
                return;
            }
            module->CloseDevice();
            break;
        }
    }
    module.reset();
    pinEdit_->setFocus();
    moduleLabel_->setVisible(count > 1);
    moduleCombo_->setVisible(count > 1);
    fitToContents();
    QDialog::show();
}

void GDlgEnterPIN::btnOKclicked() {
    if (pinEdit_->text().isEmpty()) {
        critical(this, QStringLiteral("Error"), QStringLiteral("Please enter PIN."));
        return;
    }
    if (usfMode_) {
        hide();
        auto usf = std::exchange(module_, nullptr);
        if (!usf) usf = make(token::kKindUSF);
        usf->SetFileName(usfPath_.c_str());
        const int rc = usf->OpenDevice(0);
        if (rc != 0) {
            critical(this, QStringLiteral("Error"), QStringLiteral("Opening User Security File failed [%1].").arg(rc));
            usf->CloseDevice();
            return;
        }
        handOut(usf, true);
        return;
    }
    std::shared_ptr<token::LoginType> module;
    if (loginModule(module, false, 0) != 0) {
        module.reset();
        show(callerMode_);
        return;
    }
    handOut(module, false);
}

int GDlgEnterPIN::loginModule(std::shared_ptr<token::LoginType>& module, bool useSavedPin, int index) {
    QString error = QStringLiteral("Unknown error.");
    int count = 0;
    if (!useSavedPin) {
        module = make(token::kKindTovi2);
        count = module->GetModuleCount();
        if (count == 0) {
            module = make(token::kKindTovi3);
            count = module->GetModuleCount();
            if (count == 0) {
                critical(this, QStringLiteral("Error"), QStringLiteral("Module not found."));
                return -2;
            }
        }
    } else {
        count = module->GetModuleCount();
    }

    bool accepted = false;
    for (int i = 0; i < count && !accepted; ++i) {
        // A saved-PIN login concerns the given token only.
        if (useSavedPin && i != index) continue;
        if (module->OpenDevice(i) != 0) {
            if (i == 0) error = QStringLiteral("Module was not found.");
            continue;
        }
        const QString name = moduleName(*module);
        if (useSavedPin) {
            if (token::isModuleVersion4(*module)) {
                error = QStringLiteral("The module type is neither Client nor Manager.[Server Module]");
                module->CloseDevice();
                continue;
            }
            if (!savedPinKey_) {
                error = QString::fromLatin1(client::settings::kMsgNoSavedPinKey);
                module->CloseDevice();
                continue;
            }
            if (module->VerifySavedPIN(savedPinKey_->data()) != 0) {
                error = QStringLiteral("The saved PIN is incorrect.\nRepeated failure may lock the token.");
                module->CloseDevice();
                continue;
            }
        } else {
            if (count > 1) {
                // The chosen row names this token by its index; a named
                // token must also carry the row's name.
                const bool chosen = moduleCombo_->currentIndex() >= 0 &&
                                    moduleCombo_->currentData().toInt() == i &&
                                    (name.isEmpty() || name == moduleCombo_->currentText());
                if (!chosen) {
                    module->CloseDevice();
                    continue;
                }
            }
            const QByteArray pin = pinEdit_->text().toUtf8();
            const int rc = module->VerifyUserPIN(reinterpret_cast<const std::uint8_t*>(pin.constData()),
                                                 static_cast<int>(pin.size()));
            if (rc != 0) {
                if (rc == kPinErrorBlocked) {
                    error = QStringLiteral("Your PIN is blocked.");
                } else if (rc == kPinErrorNoProperModule) {
                    error = QStringLiteral("Error finding proper module.");
                } else {
                    if (module->GetType() == token::kKindTovi3)
                        error = QStringLiteral(
                                    "Your PIN will be blocked after [%1] more unsuccessful retries.\nRepeated "
                                    "failure may lock the token.")
                                    .arg(rc & 0xF);
                    else
                        error = QStringLiteral("The entered PIN is incorrect.\nRepeated failure may lock the token.");
                    pinEdit_->clearSecret();
                    pinEdit_->setFocus();
                }
                module->CloseDevice();
                continue;
            }
        }
        manager_ = name == QLatin1String(kManagerModuleName);
        accepted = true;
    }
    if (!useSavedPin) pinEdit_->clearSecret();
    if (accepted) return 0;
    critical(this, QStringLiteral("Login Error"), error);
    return -1;
}

void GDlgEnterPIN::handOut(const std::shared_ptr<token::LoginType>& module, bool usf) {
    if (!usf && moduleType_ == QLatin1String(kModuleTypeAny)) Q_EMIT adminLoginSIG(manager_);
    hide();
    const int slot = callerMode_ == 1 ? 1 : 0;
    // The receiver's previous object lives until it was given the new one.
    auto previous = std::exchange(handedOut_[slot], module);
    if (callerMode_ == 1)
        Q_EMIT showDlgModernPolicy(module.get());
    else
        Q_EMIT toviLogined(module.get());
}

void GDlgEnterPIN::hideEvent(QHideEvent* event) {
    pinEdit_->clearSecret();
    QDialog::hideEvent(event);
}

}  // namespace corvan::ui
