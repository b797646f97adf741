// The token module converter dialog: a PIN, two convert buttons, a log of
// coloured lines, "Clear Log" and "Close". Each convert press starts one
// run of the worker thread (convertThread); the buttons stay disabled until
// it ends. Closing during a run asks first; "Yes" lets the token being
// converted finish, touches no further token, then clears and closes, the
// GUI running all the while.
#pragma once

#include <QColor>
#include <QDialog>
#include <functional>

#include "client/settings/converter/convert_thread.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSignalMapper;

namespace corvan::client::settings {

class GDlgModuleConvertor : public QDialog {
    Q_OBJECT
public:
    struct Ports {
        ModuleConverter::LoginFactory loginFactory;
        platform::SecureBytes accessCode;  // empty: none configured
        std::function<bool()> moduleLess;  // the ModuleLess option is 1
    };

    // The program's ports: the Tovi2 and Tovi3 libraries, the access code
    // of corvan.conf and the ModuleLess option of the registry.
    static Ports defaultPorts();

    explicit GDlgModuleConvertor(QWidget* parent = nullptr);
    GDlgModuleConvertor(QWidget* parent, Ports ports);
    ~GDlgModuleConvertor() override;

    bool isUSFTypeActive() const;

    QLineEdit* pinField() const { return pin_; }
    QPushButton* convert3To4Button() const { return to4_; }
    QPushButton* convert4To3Button() const { return to3_; }
    QPushButton* clearLogButton() const { return clearLog_; }
    QPushButton* closeButton() const { return close_; }
    QListWidget* logList() const { return log_; }
    QGroupBox* logGroup() const { return logGroup_; }
    convertThread* worker() const { return thread_; }

public slots:
    void SlotShow();
    void convertStart(const QString& job);
    void setbtnEnable(bool enable);
    void LogMessage(const QString& text, const QColor& colour);
    void threadFinished();

    // Escape closes as the title bar's button does, so that a running
    // conversion is asked about before the dialog goes.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    Ports ports_;
    QLabel* pinLabel_;
    QLineEdit* pin_;
    QPushButton* to4_;
    QPushButton* to3_;
    QGroupBox* logGroup_;
    QListWidget* log_;
    QPushButton* clearLog_;
    QPushButton* close_;
    QSignalMapper* mapper_;
    convertThread* thread_;
};

}  // namespace corvan::client::settings
