#include "client/ui/window/gclient_base.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTextEdit>
#include <QToolBar>

#include "client/core/session/login_context.h"
#include "client/core/settings/registry_settings.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/about_dialog.h"
#include "client/ui/widgets/common_tools.h"
#include "client/ui/widgets/dlg_change_pin.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "client/ui/widgets/frame_movie.h"
#include "client/ui/window/dlg_login.h"
#include "client/ui/window/otp_dialog.h"
#include "client/ui/window/view_log.h"

namespace corvan::ui {

namespace {

constexpr const char* kProductName = "Corvan";
constexpr const char* kMoviePicture = "movie";
constexpr const char* kFallbackStyle = "Fusion";

QAction* makeAction(QWidget* parent, const char* text, const char* icon, const char* shortcut, const char* statusTip) {
    auto* action = new QAction(QString::fromLatin1(text), parent);
    if (icon != nullptr) action->setIcon(QIcon(QString::fromLatin1(icon)));
    if (shortcut != nullptr) action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
    if (statusTip != nullptr) action->setStatusTip(QString::fromLatin1(statusTip));
    return action;
}

}  // namespace

GClientBase::GClientBase(const SessionCoreFactory& coreFactory, QWidget* parent) : QMainWindow(parent) {
    guiFlag = 1;
    core_ = coreFactory(*this);
    loginType = nullptr;
    createWidgets();
}

GClientBase::~GClientBase() {
    // The core goes first: its thread may still log through this window and
    // use the login object, which goes only once that thread has ended.
    core_.reset();
    token::LoginType* current = loginType.exchange(nullptr);
    bool shared = false;
    for (const auto& held : loginObjects_) shared = shared || held.get() == current;
    loginObjects_.clear();
    if (!shared) delete current;
}

void GClientBase::setLoginObject(std::shared_ptr<token::LoginType> login) {
    // Replaced objects a running session may still use stay; once no session
    // runs, only the new object is kept.
    if (!core_->sessionRunning()) loginObjects_.clear();
    loginType = login.get();
    loginObjects_.push_back(std::move(login));
}

void GClientBase::SlotLogin() {
    dlgLogin_->moduleInit();
    dlgLogin_->showIt();
}

void GClientBase::SlotChangePIN() {
    changePin_->show();
    changePin_->clearLineEdit();
}

void GClientBase::createWidgets() {
    setWindowIcon(QIcon(QStringLiteral(":/Images/Corvan.png")));
    setWindowTitle(QStringLiteral("%1 Client").arg(QString::fromLatin1(kProductName)));
    setWindowFlags(Qt::Dialog | Qt::WindowMinimizeButtonHint);
    setFixedSize(kWindowWidth, kWindowHeight);

    applyStyle();

    trayIcon_ = new QSystemTrayIcon(this);

    about_ = new GDlgAbout(this, QStringLiteral(":/Images/CorvanLogo.png"), QStringLiteral(":/Images/Corvan_about.png"),
                           QStringLiteral("Client Version "));
    enterPin_ = new GDlgEnterPIN(this);
    changePin_ = new DlgChangePIN(this);
    changePin_->setTokenTakenNotice([this] { core_->setSessionStatus(client::kSessionTokenTaken); });
    viewLog_ = new GClientViewLog(this);
    viewLog_->setLoginToModuleSource([this] { return core_->loginToModule(); });
    dlgLogin_ = new GClientDlgLogin(this);
    about_->setFixedSize(410, 310);
    otpDialog_ = new DlgEnterOtpCode(core_->otpCode(), this);

    fileMenu = menuBar()->addMenu(QStringLiteral("&File"));
    settingsMenu = menuBar()->addMenu(QStringLiteral("&Settings"));
    policyMenu = menuBar()->addMenu(QStringLiteral("&Policy"));
    helpMenu = menuBar()->addMenu(QStringLiteral("&Help"));
    menuBar()->setContextMenuPolicy(Qt::CustomContextMenu);

    statusBar_ = new QStatusBar(this);
    statusBar_->setSizeGripEnabled(false);  // the window cannot be resized
    setStatusBar(statusBar_);
    centralWidget_ = new QWidget(this);

    createActions();
    createConnections();
    createMenus();
    createTrayIcon();
    createToolBar();
    createCentralLayout();

    // Without a system tray there is nothing to show the icon in.
    if (trayAvailable()) trayIcon_->show();
    setCentralWidget(centralWidget_);
    show();
    CommonTools::centerWidget(this, kWindowWidth, kWindowHeight);

    trayMovie_ = new FrameMovie(QStringLiteral(":/Images/STT_TryToConn.png"), this);
    connect(trayMovie_, &FrameMovie::frameChanged, this, &GClientBase::updateIcon);

    core_->checkSystem();
}

void GClientBase::applyStyle() {
    const QString name = QString::fromStdString(client::settings::styleName());
    QStyle* style = QStyleFactory::create(name);
    if (style == nullptr) {
        client::writeFrontEndLog(
            QStringLiteral("The style \"%1\" is not available; %2 is used.").arg(name, QLatin1String(kFallbackStyle)),
            QColor(Qt::yellow));
        style = QStyleFactory::create(QString::fromLatin1(kFallbackStyle));
    }
    if (style != nullptr) QApplication::setStyle(style);
}

void GClientBase::createActions() {
    loginAct = makeAction(this, "&Login...", ":/Images/login.png", "Ctrl+L", "Login Dialog");
    logoutAct = makeAction(this, kLogoutText, ":/images/logout.png", "Ctrl+O", nullptr);
    logoutAct->setEnabled(false);
    clearLogAct = makeAction(this, "Clea&r Log", ":/images/Clear.png", "Ctrl+R", "Clear Log");
    viewLogAct = makeAction(this, "&View Log...", ":/images/view.png", nullptr, nullptr);
    exitAct = makeAction(this, "E&xit", nullptr, "Ctrl+X", nullptr);
    settingAct = makeAction(this, "&Network Settings...", ":/images/setting.png", "Ctrl+S",
                            "Network Settings");
    changePinAct =
        makeAction(this, "Change &PIN...", ":/images/changepin.png", "Ctrl+P", "Change PIN");
    optionsAct = makeAction(this, "Options...", ":/images/options.png", "Ctrl+I", "Options");
    moduleConvertorAct = makeAction(this, "Module Converter...", ":/images/ModuleConvertor.png",
                                    "Ctrl+M", "Module Converter");
    modernPolicyAct = makeAction(this, "&Modern Policies...", ":/Images/ModernPolicies.png",
                                 "Ctrl+U", "Modern Policies");
    helpAct = makeAction(this, "&Help Topics...", ":/images/help.png", "Ctrl+F1", "Help Topics");
    techReportAct =
        makeAction(this, "&Technical Report...", ":/images/support.png", "Ctrl+T", nullptr);
    diagnoseAct = makeAction(this, "&Diagnose", ":/images/diag.png", "Ctrl+D", nullptr);
    serverAccessPoliciesAct = makeAction(this, "&Server Access Policies", ":/images/Connect.png",
                                         "Ctrl+A", nullptr);
    serverAccessPoliciesAct->setEnabled(false);
    aboutAct = makeAction(this, "&About...", nullptr, nullptr, nullptr);
}

// The connections of the parts that exist so far: the core's reports to the
// window and the log view, the log view's message to the core, the log
// lines, the tray click and the actions whose targets are built.
void GClientBase::createConnections() {
    connect(logoutAct, &QAction::triggered, this, &GClientBase::slotLogOut);
    connect(viewLogAct, &QAction::triggered, this, &GClientBase::SlotViewLogs);
    connect(core_.get(), &SessionCore::forcedlyExit, this, &GClientBase::closeRequest);
    connect(core_.get(), &SessionCore::showModuleName, this,
            qOverload<const QString&, const QString&, int>(&GClientBase::showModuleName));
    connect(core_.get(), &SessionCore::changeClientTryIcon3, this, &GClientBase::changeClientTryIcon);
    connect(core_.get(), &SessionCore::changeLoginActStatus3, this,
            qOverload<bool, bool, uint>(&GClientBase::changeLoginActStatus));
    connect(core_.get(), &SessionCore::okToShowMsgGroup, viewLog_, &GClientViewLog::ShowMsgSendGroup);
    connect(core_.get(), &SessionCore::sendServerIPAddrANDPortToGClientViewLog, viewLog_,
            &GClientViewLog::fillServerIPAddrANDPort);
    connect(core_.get(), &SessionCore::hideAdmininstratorBox, viewLog_, &GClientViewLog::hideMsgSendGroup);
    connect(core_.get(), &SessionCore::showMessageLog, this,
            qOverload<const QString&, const QColor&>(&GClientBase::showMessageLog));
    connect(clearLogAct, &QAction::triggered, viewLog_->textArea(), &QTextEdit::clear);
    connect(viewLog_, &GClientViewLog::sendAdminMsgToClientSignal, core_.get(), &SessionCore::sendMsgToClients);
    connect(aboutAct, &QAction::triggered, about_, &QWidget::show);
    connect(this, &GClientBase::addLog, viewLog_, qOverload<const QString&, const QColor&, bool>(&GClientViewLog::addLog));
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &GClientBase::showGclientWindow);
    connect(core_.get(), &SessionCore::showOTPDialog, otpDialog_, &DlgEnterOtpCode::showOTPDialog);
    connect(core_.get(), &SessionCore::hideOTPDialog, otpDialog_, &DlgEnterOtpCode::hideOTPDialog);
    connect(loginAct, &QAction::triggered, this, &GClientBase::SlotLogin);
    connect(changePinAct, &QAction::triggered, this, &GClientBase::SlotChangePIN);
    // Raised on the session thread; the core's signal reaches the dialog on
    // the GUI thread.
    connect(core_.get(), &SessionCore::showChangePINDialog, changePin_, &DlgChangePIN::show);
    connect(dlgLogin_, &GClientDlgLogin::toviLogined, core_.get(), &SessionCore::runThreadWithParam);
    connect(dlgLogin_, &GClientDlgLogin::managerLogin, core_.get(), &SessionCore::isManagerUser);
    connect(dlgLogin_, &GClientDlgLogin::adminLoginSIG, viewLog_, &GClientViewLog::setIsManagerLoginState);
}

void GClientBase::createMenus() {
    trayMenu_ = new QMenu(this);
    trayMenu_->addAction(loginAct);
    trayMenu_->addAction(logoutAct);
    trayMenu_->addAction(viewLogAct);
    trayMenu_->addAction(optionsAct);
    trayMenu_->addSeparator();
    trayMenu_->addAction(settingAct);
    trayMenu_->addAction(changePinAct);
    trayMenu_->addAction(moduleConvertorAct);
    trayMenu_->addSeparator();
    trayMenu_->addAction(exitAct);

    fileMenu->addAction(loginAct);
    fileMenu->addAction(logoutAct);
    fileMenu->addSeparator();
    fileMenu->addAction(clearLogAct);
    fileMenu->addAction(optionsAct);
    fileMenu->addSeparator();
    fileMenu->addAction(exitAct);

    settingsMenu->addAction(settingAct);
    settingsMenu->addAction(changePinAct);
    settingsMenu->addAction(moduleConvertorAct);

    policyMenu->addAction(modernPolicyAct);
    policyMenu->addAction(serverAccessPoliciesAct);

    helpMenu->addAction(helpAct);
    helpMenu->addSeparator();
    helpMenu->addAction(techReportAct);
    helpMenu->addAction(diagnoseAct);
    helpMenu->addSeparator();
    helpMenu->addAction(aboutAct);
}

void GClientBase::createTrayIcon() {
    setTrayPicture(QStringLiteral(":/Images/STT_LoginFail.png"));
    trayIcon_->setContextMenu(trayMenu_);
}

void GClientBase::createToolBar() {
    toolBar_ = addToolBar(QStringLiteral("Client Toolbar"));
    toolBar_->setContextMenuPolicy(Qt::CustomContextMenu);
    toolBar_->setFloatable(true);
    toolBar_->setMovable(false);
    toolBar_->addAction(loginAct);
    toolBar_->addAction(clearLogAct);
    toolBar_->addAction(optionsAct);
    toolBar_->addSeparator();
    toolBar_->addAction(settingAct);
    toolBar_->addAction(changePinAct);
    toolBar_->addSeparator();
    toolBar_->addAction(helpAct);
    logoLabel_ = new QLabel(this);
    logoLabel_->setPixmap(QPixmap(QStringLiteral(":/Images/CorvanLogo.png")));
    logoLabel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    spacerLabel_ = new QLabel(this);
    spacerLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    toolBar_->addWidget(spacerLabel_);
    toolBar_->addWidget(logoLabel_);
    toolBar_->setIconSize(QSize(42, 42));
}

void GClientBase::createCentralLayout() {
    auto* grid = new QGridLayout(centralWidget_);
    grid->addWidget(viewLog_, 0, 0);
}

void GClientBase::centreOnScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QSize s = screen->geometry().size();
    move((s.width() - width()) / 2, (s.height() - height()) / 2);
}

bool GClientBase::trayAvailable() const {
    return trayOverride_ ? *trayOverride_ : QSystemTrayIcon::isSystemTrayAvailable();
}

// ---- GClientInterface ----

void GClientBase::printLog(const QString& text, const QColor& colour, bool show) {
    client::writeFrontEndLog(text, colour);
    Q_EMIT addLog(text, colour, show);
}

void GClientBase::showMessageLog(const QString& text, const QColor& colour) {
    if (closeRequested_) {
        // The program is ending: the message is kept in the log only.
        client::writeFrontEndLog(text, colour);
        return;
    }
    switch (client::categoryOfColour(colour)) {
        case client::log::kError:
            notify(this, MessageKind::Critical, QStringLiteral("Error"), text);
            break;
        case client::log::kWarng:
            notify(this, MessageKind::Warning, QStringLiteral("Warning"), text);
            break;
        default:
            notify(this, MessageKind::Information, QStringLiteral("Information"), text);
            break;
    }
}

void GClientBase::slotLogOut() {
    core_->cancelLogin(logoutAct->text() == QLatin1String(kCancelLoginText) ? 3 : 2);
    serverAccessPoliciesAct->setEnabled(false);
}

// ---- action states ----

void GClientBase::changeLoginActStatus(bool loggedIn, bool bLogin, uint sigCaller) {
    logoutAct->setText(QString::fromLatin1(loggedIn ? kLogoutText : kCancelLoginText));
    refreshLoginMenu(bLogin, sigCaller);
}

void GClientBase::refreshLoginMenu(bool bLogin, uint sigCaller) {
    for (QAction* a : {loginAct, settingAct, changePinAct, moduleConvertorAct, diagnoseAct}) a->setEnabled(!bLogin);
    logoutAct->setEnabled(bLogin);
    modernPolicyAct->setEnabled(sigCaller == 3 || sigCaller == 4 ? bLogin : !bLogin);
    if (logoutAct->text() == QLatin1String(kLogoutText))
        serverAccessPoliciesAct->setEnabled(bLogin && core_->accessRulesAllowed());
}

// ---- tray ----

void GClientBase::setTrayPicture(const QString& path) {
    trayPicture_ = path;
    trayIcon_->setIcon(QIcon(path));
}

void GClientBase::changeClientTryIcon(int kind) {
    const bool module = core_->loginToModule();
    switch (kind) {
        case kTrayConnected:
        case kTrayLoggedIn:
            setTrayPicture(QStringLiteral(":/Images/STT_LoginSucc.png"));
            viewLog_->setConnectionState(module ? kModuleLogin : kConnected);
            trayMovie_->stop();
            break;
        case kTrayFailed:
            setTrayPicture(QStringLiteral(":/Images/STT_LoginFail.png"));
            viewLog_->setConnectionState(module ? kModuleLogin : kLoginFailed);
            trayMovie_->stop();
            break;
        case kTrayConnecting:
            trayPicture_ = QString::fromLatin1(kMoviePicture);
            viewLog_->setConnectionState(module ? kModuleLogin : kConnectingFirst);
            trayMovie_->start();
            break;
        default:
            break;
    }
}

void GClientBase::updateIcon() {
    trayIcon_->setIcon(QIcon(trayMovie_->currentPixmap()));
}

void GClientBase::showModuleName(const QString& title, const QString& text, int timer) {
    if (trayAvailable() && QSystemTrayIcon::supportsMessages()) {
        trayIcon_->showMessage(title, text, QSystemTrayIcon::Information, timer);
        return;
    }
    // No tray to show a balloon: the message goes to the log.
    printLog(QStringLiteral("%1: %2").arg(title, text), QColor(QStringLiteral("Black")), true);
}

void GClientBase::showGclientWindow(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    if (isActiveWindow()) show();
    showMaximized();
    setFocus();
    setEnabled(true);
    centreOnScreen();
}

void GClientBase::SlotViewLogs() { show(); }

void GClientBase::closeRequest(bool force) {
    closeRequested_ = true;
    trayIcon_->hide();
    if (force) core_->cancelLogin(2);
    // The event loop ends and the window goes; the login object is deleted
    // after the core's thread has ended (see the destructor), not under it.
    QCoreApplication::exit(0);
}

void GClientBase::closeEvent(QCloseEvent* event) {
    if (trayAvailable()) {
        QMainWindow::closeEvent(event);  // hidden; the tray brings it back
        return;
    }
    event->ignore();
    showMinimized();
}

}  // namespace corvan::ui
