#include "client/settings/converter/module_convertor_dialog.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalMapper>
#include <QVBoxLayout>
#include <iostream>

#include "client/settings/converter_settings.h"
#include "client/ui/seams/notifier.h"
#include "common/common_tools.h"
#include "token/tovi2/login_type_tovi2.h"
#include "token/tovi3/login_type_tovi3.h"

namespace corvan::client::settings {

GDlgModuleConvertor::Ports GDlgModuleConvertor::defaultPorts() {
    Ports ports;
    ports.loginFactory = [](int kind) -> std::unique_ptr<token::LoginType> {
        if (kind == token::kKindTovi2) return std::make_unique<token::LoginTypeTovi2>();
        return std::make_unique<token::LoginTypeTovi3>();
    };
    try {
        ModuleAccessCode code = readModuleAccessCode(common::Settings::loadDefault());
        if (!code.error.empty()) std::cerr << code.error << '\n';
        ports.accessCode = std::move(code.code);
    } catch (const common::SettingsError& e) {
        std::cerr << "Configuration: " << e.what() << '\n';
    }
    ports.moduleLess = [] {
        std::string message, path;
        return common::readModuleLessOption(message, path);
    };
    return ports;
}

GDlgModuleConvertor::GDlgModuleConvertor(QWidget* parent) : GDlgModuleConvertor(parent, defaultPorts()) {}

GDlgModuleConvertor::GDlgModuleConvertor(QWidget* parent, Ports ports)
    : QDialog(parent,
              Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ports_(std::move(ports)),
      pinLabel_(new QLabel(tr("PIN: "), this)),
      pin_(new QLineEdit(this)),
      to4_(new QPushButton(tr("Convert 3-->4"), this)),
      to3_(new QPushButton(tr("Convert 4-->3"), this)),
      logGroup_(new QGroupBox(tr("Log Message"), this)),
      log_(new QListWidget(logGroup_)),
      clearLog_(new QPushButton(tr("Clear Log"), this)),
      close_(new QPushButton(tr("Close"), this)),
      mapper_(new QSignalMapper(this)),
      thread_(new convertThread(ports_.loginFactory, ports_.accessCode, this)) {
    setWindowTitle(tr("Module Convertor"));
    setWindowIcon(QIcon(QStringLiteral(":/images/ModuleConvertor.png")));
    setFixedSize(400, 500);
    setModal(true);

    pin_->setEchoMode(QLineEdit::Password);
    pin_->setMaxLength(16);

    auto* top = new QFrame(this);
    auto* topGrid = new QVBoxLayout(top);
    auto* pinRow = new QHBoxLayout;
    pinRow->addWidget(pinLabel_);
    pinRow->addWidget(pin_);
    topGrid->addLayout(pinRow);
    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(to4_);
    buttonRow->addWidget(to3_);
    topGrid->addLayout(buttonRow);

    auto* logLayout = new QVBoxLayout(logGroup_);
    logLayout->addWidget(log_);

    auto* bottom = new QHBoxLayout;
    bottom->addWidget(clearLog_);
    bottom->addStretch();
    bottom->addWidget(close_);

    auto* column = new QVBoxLayout(this);
    column->addWidget(top);
    column->addWidget(logGroup_, 1);
    column->addLayout(bottom);

    connect(close_, &QPushButton::clicked, this, &QDialog::close);
    connect(this, &QDialog::rejected, this, &QDialog::close);
    connect(clearLog_, &QPushButton::clicked, log_, &QListWidget::clear);
    mapper_->setMapping(to4_, QStringLiteral("3TO4"));
    mapper_->setMapping(to3_, QStringLiteral("4TO3"));
    connect(to4_, &QPushButton::clicked, mapper_, QOverload<>::of(&QSignalMapper::map));
    connect(to3_, &QPushButton::clicked, mapper_, QOverload<>::of(&QSignalMapper::map));
    connect(mapper_, &QSignalMapper::mappedString, this, &GDlgModuleConvertor::convertStart);
    connect(thread_, &convertThread::showLogSIG, this, &GDlgModuleConvertor::LogMessage);
    connect(thread_, &QThread::finished, this, &GDlgModuleConvertor::threadFinished);
}

GDlgModuleConvertor::~GDlgModuleConvertor() {
    // The thread object is a child: stop and wait before it goes.
    thread_->requestStop();
    thread_->wait();
}

bool GDlgModuleConvertor::isUSFTypeActive() const {
    return ports_.moduleLess && ports_.moduleLess();
}

void GDlgModuleConvertor::SlotShow() {
    show();
    if (isUSFTypeActive()) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Selected module type is USF\nAnd can not be continue."));
        close();
    }
}

void GDlgModuleConvertor::convertStart(const QString& job) {
    setbtnEnable(false);
    if (pin_->text().isEmpty()) {
        LogMessage(QStringLiteral("Please enter UserPIN."), QColor(Qt::red));
        setbtnEnable(true);
        return;
    }
    thread_->setJob(job, pin_->text());
}

void GDlgModuleConvertor::setbtnEnable(bool enable) {
    to4_->setEnabled(enable);
    to3_->setEnabled(enable);
}

void GDlgModuleConvertor::LogMessage(const QString& text, const QColor& colour) {
    auto* item = new QListWidgetItem(text, log_);
    item->setForeground(colour);
}

void GDlgModuleConvertor::threadFinished() {
    setbtnEnable(true);
}

void GDlgModuleConvertor::reject() {
    close();
}

void GDlgModuleConvertor::closeEvent(QCloseEvent* event) {
    if (thread_->isRunning()) {
        const auto answer = ui::notify(
            this, ui::MessageKind::Warning, QStringLiteral("Info"),
            QStringLiteral(
                "Converting is not finished.\nIf you stop converting your module maybe destroy.\nAre you "
                "sure to stop?"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        // The run ends after the token it is converting; the GUI keeps
        // running (and the log filling) meanwhile.
        thread_->requestStop();
        if (thread_->isRunning()) {
            QEventLoop wait;
            connect(thread_, &QThread::finished, &wait, &QEventLoop::quit);
            if (thread_->isRunning()) wait.exec();
        }
    }
    log_->clear();
    pin_->clear();
    event->accept();
}

}  // namespace corvan::client::settings
