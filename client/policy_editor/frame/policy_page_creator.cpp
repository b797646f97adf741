#include "client/policy_editor/frame/policy_page_creator.h"

#include <QEvent>
#include <QLayout>
#include <QMetaObject>

#include "client/ui/seams/notifier.h"

namespace corvan::policy_editor {

namespace {

bool hasSignal(const QObject* object, const char* signature) {
    return object->metaObject()->indexOfSignal(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

bool hasSlot(const QObject* object, const char* signature) {
    return object->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

ui::MessageKind kindOf(QMessageBox::Icon icon) {
    switch (icon) {
        case QMessageBox::Information:
            return ui::MessageKind::Information;
        case QMessageBox::Warning:
            return ui::MessageKind::Warning;
        case QMessageBox::Critical:
            return ui::MessageKind::Critical;
        case QMessageBox::Question:
            return ui::MessageKind::Question;
        case QMessageBox::NoIcon:
            break;
    }
    return ui::MessageKind::Plain;
}

}  // namespace

PolicyPageCreator::PolicyPageCreator(QLayout* layout, const QString& title, const QString& subTitle)
    : QWizardPage(nullptr), pageLayout_(layout) {
    setTitle(title);
    QWizardPage::setSubTitle(subTitle);
    setLayout(layout);

    // Only some layouts ask questions; the others have neither side, and a
    // connect to a missing signal or slot would only warn.
    if (hasSignal(layout, "showMessage(QString,QString,QMessageBox::Icon)"))
        connect(layout, SIGNAL(showMessage(QString, QString, QMessageBox::Icon)), this,
                SLOT(showMessageBox(QString, QString, QMessageBox::Icon)));
    if (hasSlot(layout, "analyzeMessageResult(QMessageBox::StandardButton)"))
        connect(this, SIGNAL(messageResult(QMessageBox::StandardButton)), layout,
                SLOT(analyzeMessageResult(QMessageBox::StandardButton)));

    installEventFilter(this);
}

void PolicyPageCreator::setSubTitle(const QString& subTitle) {
    QWizardPage::setSubTitle(subTitle);
}

void PolicyPageCreator::showMessageBox(QString messageTitle, QString messageText,
                                       QMessageBox::Icon messageType) {
    ui::Message message;
    message.kind = kindOf(messageType);
    message.title = messageTitle;
    message.text = messageText;
    message.buttons = messageType == QMessageBox::Question ? (QMessageBox::Yes | QMessageBox::No)
                                                           : QMessageBox::StandardButtons(QMessageBox::Ok);
    message.windowIcon = QStringLiteral(":/Images/ModernPolicies.png");
    // No parent: the box stands on its own, as the pages' messages always have.
    emit messageResult(ui::notifier().ask(nullptr, message));
}

bool PolicyPageCreator::eventFilter(QObject* watched, QEvent* event) {
    if (watched == this && event->type() == QEvent::MouseButtonPress) {
        emit closeOpenPopupsSig();
        return false;
    }
    return QWizardPage::eventFilter(watched, event);
}

}  // namespace corvan::policy_editor
