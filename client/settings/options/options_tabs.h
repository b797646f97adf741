// The four tabs of the options dialog. Each tab builds its widgets and the
// wiring between them; reading and writing the stored options is the
// dialog's (options_dialog.h). File dialogs go through ui::fileChooser(),
// message boxes through ui::notifier(), so tests answer both.
#pragma once

#include <QString>
#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QRegularExpressionValidator;
class QSpinBox;
class QToolButton;

namespace corvan::client::settings {

// "Authentication": login type (token module or User Security File, and a
// "None " button that stays hidden), authentication type and reconnection.
class AuthenticTab : public QWidget {
    Q_OBJECT
public:
    // Login-type ids of the first button group, authentication ids of the
    // second.
    enum LoginTypeId { kModule = 0, kUsf = 1, kNone = 2 };
    enum AuthId { kPreshared = 0, kCertificate = 1 };

    AuthenticTab(QString homeFolder, QWidget* parent = nullptr);

    QButtonGroup* loginTypes() const { return loginTypes_; }
    QButtonGroup* authTypes() const { return authTypes_; }
    QRadioButton* moduleRadio() const { return module_; }
    QRadioButton* usfRadio() const { return usf_; }
    QRadioButton* noneRadio() const { return none_; }
    QRadioButton* presharedRadio() const { return preshared_; }
    QRadioButton* certificateRadio() const { return certificate_; }
    QLineEdit* usfPath() const { return usfPath_; }
    QToolButton* usfBrowse() const { return usfBrowse_; }
    QCheckBox* reconnect() const { return reconnect_; }

public Q_SLOTS:
    void showUSFDialog();
    void changeTypesRadio(bool);

private:
    QString homeFolder_;
    QButtonGroup* loginTypes_;
    QButtonGroup* authTypes_;
    QRadioButton* module_;
    QRadioButton* usf_;
    QRadioButton* none_;
    QLineEdit* usfPath_;
    QToolButton* usfBrowse_;
    QRadioButton* preshared_;
    QRadioButton* certificate_;
    QCheckBox* reconnect_;
};

// "Miscellaneous": start at log-on, the three connection scripts and the
// TCP maximum segment size the engine clamps to.
class MiscellaneousTab : public QWidget {
    Q_OBJECT
public:
    // The spin box ends where the engine's clamp ends: a larger value would
    // be stored and then ignored, turning clamping off.
    static constexpr int kTcpMssMinimum = 432;
    static constexpr int kTcpMssMaximum = 1460;

    MiscellaneousTab(QString homeFolder, QWidget* parent = nullptr);

    struct ScriptRow {
        QCheckBox* allow;
        QLineEdit* path;
        QPushButton* browse;
    };
    enum Script { kPreconnect = 0, kConnect = 1, kDisconnect = 2 };

    QCheckBox* runAtLogOn() const { return runAtLogOn_; }
    QCheckBox* attachModule() const { return attachModule_; }
    QCheckBox* startByService() const { return startByService_; }
    const ScriptRow& script(Script which) const { return scripts_[which]; }
    QGroupBox* tcpMssGroup() const { return tcpMss_; }
    QSpinBox* tcpMssSize() const { return tcpMssSize_; }
    QLabel* tcpMssWarning() const { return tcpMssWarning_; }

public Q_SLOTS:
    void browse();
    void tcpSizeIsChecked(bool sts);
    void spnBxValueChanged(const QString& newVal);

private:
    QString homeFolder_;
    QCheckBox* runAtLogOn_;
    QCheckBox* attachModule_;
    QCheckBox* startByService_;
    ScriptRow scripts_[3];
    QRegularExpressionValidator* scriptPathValidator_;
    QGroupBox* tcpMss_;
    QSpinBox* tcpMssSize_;
    QLabel* tcpMssWarning_;
};

// "Log Options": the service's log switch and the client's log file.
class LogTab : public QWidget {
    Q_OBJECT
public:
    LogTab(QString homeFolder, QWidget* parent = nullptr);

    QCheckBox* serviceLog() const { return serviceLog_; }
    QCheckBox* clientLog() const { return clientLog_; }
    QSpinBox* logSize() const { return logSize_; }
    QLineEdit* logPath() const { return logPath_; }
    QPushButton* logBrowse() const { return logBrowse_; }

public Q_SLOTS:
    void browse();

private:
    QString homeFolder_;
    QCheckBox* serviceLog_;
    QCheckBox* clientLog_;
    QSpinBox* logSize_;
    QLineEdit* logPath_;
    QPushButton* logBrowse_;
};

// "Appearance": the GUI style, applied as soon as it is picked.
class AppearanceTab : public QWidget {
    Q_OBJECT
public:
    explicit AppearanceTab(QWidget* parent = nullptr);

    QComboBox* styles() const { return styles_; }

public Q_SLOTS:
    void changeStyle(const QString& styleName);

private:
    QComboBox* styles_;
};

// The message of the "TCP MSS " group for a segment size.
QString tcpMssWarningText(int size);

}  // namespace corvan::client::settings
