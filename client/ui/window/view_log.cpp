#include "client/ui/window/view_log.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>

#include "client/ui/seams/notifier.h"

namespace corvan::ui {

namespace {

constexpr const char* kEmptyMessage = "Message field can not be null.\nPlease fill it first";
constexpr const char* kConnectingStyle = "font:bold;color:rgb(255,120,0);";
constexpr const char* kConnectingPictures[] = {":/Images/TryConnect1.png", ":/Images/TryConnect2.png",
                                               ":/Images/TryConnect3.png", ":/Images/TryConnect4.png"};

}  // namespace

GClientViewLog::GClientViewLog(QWidget* parent) : QWidget(parent) {
    text_ = new QTextEdit(this);
    text_->setReadOnly(true);

    messageGroup_ = new QGroupBox(QStringLiteral("Administrator Message"), this);
    messageGroup_->setMaximumHeight(80);
    messageField_ = new QLineEdit(messageGroup_);
    messageField_->setEnabled(false);
    messageField_->installEventFilter(this);
    sendButton_ = new QPushButton(QStringLiteral("Sen&d"), messageGroup_);
    sendButton_->setDefault(true);
    sendButton_->setMaximumSize(50, 60);
    auto* messageRow = new QHBoxLayout(messageGroup_);
    messageRow->addWidget(messageField_);
    messageRow->addWidget(sendButton_);
    messageGroup_->hide();

    statusGroup_ = new QGroupBox(this);
    statusGroup_->setMaximumHeight(60);
    userPicture_ = new QLabel(statusGroup_);
    userPicture_->setPixmap(QPixmap(QStringLiteral(":/Images/username.png")));
    userPicture_->setFixedSize(30, 30);
    userPicture_->setScaledContents(true);
    userLabel_ = new QLabel(statusGroup_);
    userLabel_->setStyleSheet(QStringLiteral("color:rgb(33,98,250);"));
    serverLabel_ = new QLabel(statusGroup_);
    serverLabel_->setStyleSheet(QStringLiteral("font:bold;color:blue;"));
    connectionLabel_ = new QLabel(statusGroup_);
    // The pictures are drawn at their own aspect ratio, as high as the label.
    connectionLabel_->setFixedSize(250, 40);
    for (QLabel* label : {userLabel_, serverLabel_, connectionLabel_}) {
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label->setFocusPolicy(Qt::NoFocus);
    }
    userLabel_->setMaximumHeight(20);
    serverLabel_->setMaximumHeight(20);
    auto* statusRow = new QHBoxLayout(statusGroup_);
    statusRow->addWidget(userPicture_);
    statusRow->addWidget(userLabel_);
    statusRow->addWidget(serverLabel_);
    statusRow->addWidget(connectionLabel_);
    statusRow->addItem(new QSpacerItem(100, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(text_);
    column->addWidget(messageGroup_);
    column->addWidget(statusGroup_);

    connect(sendButton_, &QPushButton::clicked, this, &GClientViewLog::sendMsgSlot);
    connect(text_, &QTextEdit::textChanged, this, &GClientViewLog::scrollToEnd);
    connect(&timer_, &QTimer::timeout, this, &GClientViewLog::showMovie);
    timer_.start(kMoviePeriodMs);
    showMovie();  // the not-connected picture from the start, not after the first tick
}

void GClientViewLog::addLog(const QString& msg, const QColor& logColor, bool isViewAble) {
    if (!isViewAble) return;
    text_->moveCursor(QTextCursor::End);
    text_->setTextColor(logColor);
    text_->append(msg);
}

void GClientViewLog::scrollToEnd() {
    QScrollBar* bar = text_->verticalScrollBar();
    bar->setValue(bar->value() + 10 * bar->singleStep());
    bar->setValue(bar->maximum());
}

void GClientViewLog::ShowMsgSendGroup() {
    if (!manager_) {
        hideMsgSendGroup();
        return;
    }
    messageGroup_->show();
    messageField_->setEnabled(true);
    messageField_->clear();
    scrollToEnd();
}

void GClientViewLog::hideMsgSendGroup() {
    messageGroup_->hide();
    messageField_->setEnabled(false);
}

void GClientViewLog::fillServerIPAddrANDPort(const QString& serverIPAddr, const QString& username) {
    serverLabel_->setText(serverIPAddr);
    userLabel_->setText(username);
}

void GClientViewLog::cutToLimit() {
    if (messageField_->text().size() > kAdminMessageLimit)
        messageField_->setText(messageField_->text().left(kAdminMessageLimit));
}

void GClientViewLog::sendMsgSlot() {
    if (messageField_->text().isEmpty()) {
        notify(this, MessageKind::Critical, QStringLiteral("Error"), QString::fromLatin1(kEmptyMessage));
        messageField_->setFocus();
        return;
    }
    cutToLimit();
    const QString text = messageField_->text();
    Q_EMIT sendAdminMsgToClientSignal(text, text.size());
    addLog(QStringLiteral("Message: %1").arg(text), QColor(QStringLiteral("green")), true);
    messageField_->clear();
}

bool GClientViewLog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == messageField_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            sendMsgSlot();
        } else {
            cutToLimit();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void GClientViewLog::showConnectionPicture(const QString& path) {
    connectionPicture_ = path;
    connectionLabel_->setPixmap(QPixmap(path).scaled(connectionLabel_->size(), Qt::KeepAspectRatio,
                                                     Qt::SmoothTransformation));
}

void GClientViewLog::showMovie() {
    const bool module = loginToModule_ && loginToModule_();
    switch (connectionState_) {
        case kNoConnection:
            if (module) {
                showConnectionPicture(QStringLiteral(":/Images/connectionStablishModule.png"));
            } else {
                showConnectionPicture(QStringLiteral(":/Images/NoConnection.png"));
                serverLabel_->setStyleSheet(QStringLiteral("font:bold;color:black;"));
            }
            break;
        case 1:
        case 2:
        case 3:
        case 4:
            showConnectionPicture(QString::fromLatin1(kConnectingPictures[connectionState_ - kConnectingFirst]));
            serverLabel_->setStyleSheet(QString::fromLatin1(kConnectingStyle));
            connectionState_ = connectionState_ == kConnectingLast ? kConnectingFirst : connectionState_ + 1;
            break;
        case kLoginFailed:
            showConnectionPicture(QStringLiteral(":/Images/ConnectionFail.png"));
            serverLabel_->setStyleSheet(QStringLiteral("font:bold;color:red;"));
            break;
        case kConnected:
            showConnectionPicture(QStringLiteral(":/Images/connectionStablish.png"));
            serverLabel_->setStyleSheet(QStringLiteral("font:bold;color:green;"));
            break;
        case kModuleLogin:
            showConnectionPicture(QStringLiteral(":/Images/connectionStablishModule.png"));
            break;
        default:
            break;  // nothing is drawn
    }
}

}  // namespace corvan::ui
