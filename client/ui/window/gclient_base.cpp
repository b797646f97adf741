#include "client/ui/window/gclient_base.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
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
#include <QThread>
#include <QTimer>
#include <QToolBar>

#include <unistd.h>

#include <cstdio>

#include "client/core/net/service_mailbox.h"
#include "client/core/session/login_context.h"
#include "client/core/settings/registry_settings.h"
#include "client/ui/seams/help_viewer.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/about_dialog.h"
#include "client/ui/widgets/common_tools.h"
#include "platform/paths.h"
#include "client/ui/widgets/dlg_change_pin.h"
#include "client/ui/widgets/dlg_enter_pin.h"
#include "client/ui/widgets/frame_movie.h"
#include "client/ui/widgets/thread_message_box.h"
#include "common/common_tools.h"
#include "common/ipc_block.h"
#include "token/usf/login_type_usf.h"
#include "client/ui/window/dlg_login.h"
#include "client/ui/window/otp_dialog.h"
#include "client/ui/window/view_log.h"

namespace corvan::ui {

namespace {

constexpr const char* kProductName = "Corvan";
constexpr const char* kMoviePicture = "movie";
constexpr const char* kSucceededPicture = ":/Images/STT_LoginSucc.png";
constexpr const char* kFallbackStyle = "Fusion";

QAction* makeAction(QWidget* parent, const char* text, const char* icon, const char* shortcut, const char* statusTip) {
    auto* action = new QAction(QString::fromLatin1(text), parent);
    if (icon != nullptr) action->setIcon(QIcon(QString::fromLatin1(icon)));
    if (shortcut != nullptr) action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
    if (statusTip != nullptr) action->setStatusTip(QString::fromLatin1(statusTip));
    return action;
}

}  // namespace

GClientBase::GClientBase(const SessionCoreFactory& coreFactory, QWidget* parent)
    : GClientBase(coreFactory, WindowDialogsFactory{}, parent) {}

GClientBase::GClientBase(const SessionCoreFactory& coreFactory, const WindowDialogsFactory& dialogsFactory,
                         QWidget* parent)
    : QMainWindow(parent) {
    guiFlag = 1;
    core_ = coreFactory(*this);
    if (dialogsFactory) dialogs_ = dialogsFactory();
    stuckSessionExit_ = [] {
        // The log is written straight to its file; what standard output
        // still holds goes out before the process ends.
        std::fflush(nullptr);
        ::_exit(0);
    };
    loginType = nullptr;
    createWidgets();
    installEventFilter(this);
}

GClientBase::~GClientBase() {
    // The dialogs go with the window's children; the set only points at them.
    dialogs_.reset();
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
    if (stopping_) return;  // the Login action again while a session stops
    if (!stopSession(kSessionStopMs)) {
        // The file stays open under a session that still runs; a new login
        // object takes its place and the old one goes once the session ends.
        printLog(QStringLiteral("The previous session has not ended yet."), QColor(Qt::red), true);
    } else if (auto* usf = dynamic_cast<token::LoginTypeUSF*>(loginType.load()); usf != nullptr && usf->isOpen()) {
        usf->CloseDevice();
    }
    dlgLogin_->moduleInit();
    dlgLogin_->showIt();
}

bool GClientBase::stopSession(int timeoutMs) {
    if (!core_->sessionRunning()) return true;
    stopping_ = true;
    // The loop is told of the thread's end before the state is looked at, so
    // an end between the two is not missed; events keep being handled, as
    // the session may wait for the GUI thread (a message box) on its way out.
    QEventLoop loop;
    QTimer bound;
    bound.setSingleShot(true);
    connect(core_.get(), &SessionCore::sessionFinished, &loop, &QEventLoop::quit);
    connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
    core_->cancelLogin(2);
    bound.start(timeoutMs);
    if (core_->sessionRunning()) loop.exec();
    const int left = bound.isActive() ? bound.remainingTime() : 0;
    stopping_ = false;
    return core_->waitSessionEnded(left > 0 ? left : 0);
}

void GClientBase::SlotSetting() {
    core_->setSessionStatus(client::kSessionTokenTaken);
    std::string message;
    std::string path;
    if (common::readModuleLessOption(message, path)) {
        if (token::LoginType* current = loginType.load(); current != nullptr) current->CloseDevice();
        auto usf = std::make_shared<token::LoginTypeUSF>();
        usf->SetFileName(path.c_str());
        token::LoginType* opened = usf.get();
        setLoginObject(std::move(usf));
        if (opened->OpenDevice(0) == 0 && dialogs_) dialogs_->showNetworkSettings(opened);
        return;
    }
    enterPin_->setModuleType(QStringLiteral("Any"));
    enterPin_->show(0);
}

void GClientBase::modernPolicyActClicked() {
    if (dialogs_) dialogs_->showModernPolicies(loginType.load());
}

void GClientBase::writeConnectionMark(const char* mark) {
    client::settings::RegistrySettings registry;
    registry.writeValue(client::settings::keys::kManagerConnectionStatus, client::settings::keys::kStatus,
                        std::string(mark));
}

void GClientBase::setLogoutOnRegistry() { writeConnectionMark("Logout"); }

void GClientBase::toviLogined(corvan::token::LoginType*) { writeConnectionMark("Login"); }

void GClientBase::showHelp() {
    const QString file = QString::fromStdString((platform::Paths::shareDir() / kHelpFile).string());
    if (!helpViewer().open(file, QString()))
        client::writeFrontEndLog(QStringLiteral("The help viewer could not be started for %1.").arg(file),
                                 QColor(Qt::red));
}

void GClientBase::closeApplication() {
    closeRequested_ = true;
    trayIcon_->hide();
    core_->requestExit();
    if (client::mailboxReachable()) {
        const auto reply = client::exchangeWithService(common::mailbox::IpcUserLogout, {}, kExitLogoutTries);
        if (!reply || reply->command == kServiceRefused)
            printLog(QString::fromLatin1(kServiceNotResponding), QColor(Qt::red), true);
    }
    setLogoutOnRegistry();
    if (!core_->loginToModule()) core_->restoreDnsServers();
    endProgram();
}

void GClientBase::endProgram() {
    core_->requestExit();
    if (!stopSession(sessionJoinMs_)) {
        client::writeFrontEndLog(QStringLiteral("The session did not end; the program ends without it."),
                                 QColor(Qt::red));
        if (stuckSessionExit_) stuckSessionExit_();
    }
    // Asked outside an event loop (the start-up checks, before the loop
    // runs) an exit would only make every later local loop return at once;
    // the program entry looks at closeRequested() there.
    if (thread()->loopLevel() > 0) QCoreApplication::exit(0);
}

bool GClientBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && event->type() == MessageBoxEvent::kType) handleMessageBoxEvent(this, event);
    return QMainWindow::eventFilter(watched, event);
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

    // The dialogs, in this order; the window keeps each for its life.
    dlgLogin_ = new GClientDlgLogin(this);
    enterPin_ = new GDlgEnterPIN(this);
    viewLog_ = new GClientViewLog(this);
    viewLog_->setLoginToModuleSource([this] { return core_->loginToModule(); });
    createDialog(WindowDialogs::Dialog::kNetworkSettings);
    changePin_ = new DlgChangePIN(this);
    changePin_->setTokenTakenNotice([this] { core_->setSessionStatus(client::kSessionTokenTaken); });
    createDialog(WindowDialogs::Dialog::kOptions);
    about_ = new GDlgAbout(this, QStringLiteral(":/Images/CorvanLogo.png"), QStringLiteral(":/Images/Corvan_about.png"),
                           QStringLiteral("Client Version "));
    createDialog(WindowDialogs::Dialog::kTechReport);
    createDialog(WindowDialogs::Dialog::kDiagnostics);
    createDialog(WindowDialogs::Dialog::kModuleConvertor);
    createDialog(WindowDialogs::Dialog::kModernPolicy);
    otpDialog_ = new DlgEnterOtpCode(core_->otpCode(), this);
    createDialog(WindowDialogs::Dialog::kAccessControl);
    about_->setFixedSize(410, 310);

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

void GClientBase::createDialog(WindowDialogs::Dialog dialog) {
    if (dialogs_) dialogs_->create(dialog, this);
}

void GClientBase::dialogRow(int row) {
    if (!dialogs_) return;
    WindowParts parts;
    parts.window = this;
    parts.moduleConvertorAct = moduleConvertorAct;
    parts.optionsAct = optionsAct;
    parts.techReportAct = techReportAct;
    parts.diagnoseAct = diagnoseAct;
    parts.serverAccessPoliciesAct = serverAccessPoliciesAct;
    parts.enterPin = enterPin_;
    parts.core = core_.get();
    dialogs_->connectRow(row, parts);
}

// The wiring table, in its order (the numbers are the rows). Rows whose
// sender or receiver is a settings, diagnostics or policy-editor dialog are
// made by the dialog set. Signals of one sender reach their slots in the
// order of these connections: the PIN dialog's login opens the network
// settings before the PIN dialog hides (24, 25), and the Change PIN dialog
// shows before its fields are emptied (27, 28). The core's signals arrive
// on the GUI thread (session_core.h).
void GClientBase::createConnections() {
    SessionCore* core = core_.get();
    connect(loginAct, &QAction::triggered, this, &GClientBase::SlotLogin);                         // 1
    connect(logoutAct, &QAction::triggered, this, &GClientBase::slotLogOut);                       // 2
    connect(settingAct, &QAction::triggered, this, &GClientBase::SlotSetting);                     // 3
    connect(viewLogAct, &QAction::triggered, this, &GClientBase::SlotViewLogs);                    // 4
    connect(exitAct, &QAction::triggered, this, &GClientBase::closeApplication);                   // 5
    dialogRow(6);
    connect(modernPolicyAct, &QAction::triggered, this, &GClientBase::modernPolicyActClicked);     // 7
    connect(dlgLogin_, &GClientDlgLogin::toviLogined, core, &SessionCore::runThreadWithParam);      // 8
    connect(dlgLogin_, &GClientDlgLogin::managerLogin, core, &SessionCore::isManagerUser);          // 9
    connect(dlgLogin_, &GClientDlgLogin::adminLoginSIG, viewLog_, &GClientViewLog::setIsManagerLoginState);  // 10
    connect(core, &SessionCore::forcedlyExit, this, qOverload<bool>(&GClientBase::closeRequest));   // 11
    connect(core, &SessionCore::SystemConnected, this, &GClientBase::toviLogined);                  // 12
    connect(core, &SessionCore::SetLogoutOnRegistry, this, &GClientBase::setLogoutOnRegistry);      // 13
    connect(core, &SessionCore::showModuleName, this,
            qOverload<const QString&, const QString&, int>(&GClientBase::showModuleName));          // 14
    connect(core, &SessionCore::changeClientTryIcon3, this, &GClientBase::changeClientTryIcon);     // 15
    connect(core, &SessionCore::changeLoginActStatus3, this,
            qOverload<bool, bool, uint>(&GClientBase::changeLoginActStatus));                        // 16
    connect(core, &SessionCore::okToShowMsgGroup, viewLog_, &GClientViewLog::ShowMsgSendGroup);    // 17
    connect(core, &SessionCore::sendServerIPAddrANDPortToGClientViewLog, viewLog_,
            &GClientViewLog::fillServerIPAddrANDPort);                                               // 18
    connect(core, &SessionCore::hideAdmininstratorBox, viewLog_, &GClientViewLog::hideMsgSendGroup);  // 19
    connect(core, &SessionCore::showMessageLog, this,
            qOverload<const QString&, const QColor&>(&GClientBase::showMessageLog));                 // 20
    connect(core, &SessionCore::showChangePINDialog, changePin_, &DlgChangePIN::show);               // 21
    connect(core, &SessionCore::showOTPDialog, otpDialog_, &DlgEnterOtpCode::showOTPDialog);         // 22
    connect(core, &SessionCore::hideOTPDialog, otpDialog_, &DlgEnterOtpCode::hideOTPDialog);         // 23
    dialogRow(24);
    connect(enterPin_, &GDlgEnterPIN::toviLogined, enterPin_, &QWidget::hide);                       // 25
    dialogRow(26);
    connect(changePinAct, &QAction::triggered, changePin_, &DlgChangePIN::show);                     // 27
    connect(changePinAct, &QAction::triggered, changePin_, &DlgChangePIN::clearLineEdit);            // 28
    dialogRow(29);
    connect(clearLogAct, &QAction::triggered, viewLog_->textArea(), &QTextEdit::clear);              // 30
    connect(viewLog_, &GClientViewLog::sendAdminMsgToClientSignal, core, &SessionCore::sendMsgToClients);  // 31
    connect(helpAct, &QAction::triggered, this, &GClientBase::showHelp);                             // 32
    connect(aboutAct, &QAction::triggered, about_, &QWidget::show);                                  // 33
    for (int row : {34, 35, 36, 37}) dialogRow(row);
    connect(this, &GClientBase::addLog, viewLog_,
            qOverload<const QString&, const QColor&, bool>(&GClientViewLog::addLog));                // 38
    connect(trayIcon_, &QSystemTrayIcon::activated, this, &GClientBase::showGclientWindow);          // 39
    for (int row : {40, 41, 42}) dialogRow(row);
    connect(core, &SessionCore::sessionFinished, this, &GClientBase::sessionEnded);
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
            setTrayPicture(QString::fromLatin1(kSucceededPicture));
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

void GClientBase::sessionEnded() {
    // The end of a session that a new login has already replaced.
    if (core_->sessionRunning()) return;
    const bool connecting = trayPicture_ == QLatin1String(kMoviePicture);
    if (core_->loginToModule()) {
        // A host-to-host session stays established after its thread, until
        // a logout ends it.
        if (connecting) changeClientTryIcon(kTrayFailed);
        return;
    }
    // No session is left to send an administrator's message through,
    // whether or not its end was reported.
    viewLog_->hideMsgSendGroup();
    const bool showsSession =
        connecting || trayPicture_ == QLatin1String(kSucceededPicture) || logoutAct->isEnabled();
    if (!showsSession) return;
    // Whatever ended it (a logout the service did not answer included), no
    // session is left: the window says so and offers a new login.
    changeClientTryIcon(kTrayFailed);
    changeLoginActStatus(true, false, 2);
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
    // The session thread is joined and the event loop ends; the login object
    // is deleted with the window (see the destructor), not under the thread.
    endProgram();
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
