// GClientViewLog: the main window's central content.
//
//   +-------------------------------------------------+
//   | log: read-only text, one coloured paragraph a line |
//   +-------------------------------------------------+
//   | "Administrator Message" (manager logins only):  |
//   |   [message field, 100 characters at most] [Send] |
//   +-------------------------------------------------+
//   | (user picture) user   server   (connection picture) |
//   +-------------------------------------------------+
//
// The connection picture follows the connection state every 500 ms
// (showMovie): no connection, four phases while connecting, failed,
// connected, or the host-to-host picture. The state is written by the main
// window's changeClientTryIcon and moved on by showMovie, both on the GUI
// thread; the first picture is drawn at construction. The view is touched
// on the GUI thread only: lines from other threads reach addLog through the
// main window's queued signal.
#pragma once

#include <QColor>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace corvan::ui {

// What the connection picture shows (see showMovie).
enum ConnectionStateValue : std::uint16_t {
    kNoConnection = 0,
    kConnectingFirst = 1,  // 1..4: the four phases of the connecting cycle
    kConnectingLast = 4,
    kLoginFailed = 5,
    kConnected = 6,
    kModuleLogin = 7,  // a host-to-host session
};

inline constexpr int kAdminMessageLimit = 100;  // characters
inline constexpr int kMoviePeriodMs = 500;

class GClientViewLog : public QWidget {
    Q_OBJECT

public:
    explicit GClientViewLog(QWidget* parent = nullptr);

    bool eventFilter(QObject* watched, QEvent* event) override;

    // The process's connection state (see ConnectionStateValue).
    std::uint16_t connectionState() const { return connectionState_; }
    void setConnectionState(std::uint16_t state) { connectionState_ = state; }
    // Where showMovie reads whether the session is a host-to-host one.
    void setLoginToModuleSource(std::function<bool()> source) { loginToModule_ = std::move(source); }

    QTextEdit* textArea() const { return text_; }
    QGroupBox* messageBox() const { return messageGroup_; }
    QLineEdit* messageField() const { return messageField_; }
    QPushButton* sendButton() const { return sendButton_; }
    QLabel* userLabel() const { return userLabel_; }
    QLabel* serverLabel() const { return serverLabel_; }
    QLabel* connectionLabel() const { return connectionLabel_; }
    // The picture showMovie drew last (the not-connected one from construction).
    const QString& connectionPicture() const { return connectionPicture_; }
    bool isManagerLogin() const { return manager_; }
    QTimer& movieTimer() { return timer_; }

Q_SIGNALS:
    void sendAdminMsgToClientSignal(const QString& message, int length);

public Q_SLOTS:
    void addLog(const QString& msg, const QColor& logColor, bool isViewAble);
    void addLog(const QString& msg, const QColor& logColor) { addLog(msg, logColor, true); }
    void addLog(const QString& msg) { addLog(msg, QColor(QStringLiteral("black")), true); }
    void scrollToEnd();
    void setIsManagerLoginState(bool isManager) { manager_ = isManager; }
    void ShowMsgSendGroup();
    void hideMsgSendGroup();
    void fillServerIPAddrANDPort(const QString& serverIPAddr, const QString& username);
    void sendMsgSlot();
    void showMovie();

private:
    void cutToLimit();
    void showConnectionPicture(const QString& path);

    QTextEdit* text_;
    bool manager_ = false;
    QGroupBox* messageGroup_;
    QLineEdit* messageField_;
    QPushButton* sendButton_;
    QGroupBox* statusGroup_;
    QLabel* userPicture_;
    QLabel* userLabel_;
    QLabel* serverLabel_;
    QLabel* connectionLabel_;
    QTimer timer_;
    std::uint16_t connectionState_ = kNoConnection;
    std::function<bool()> loginToModule_;
    QString connectionPicture_;
};

}  // namespace corvan::ui
