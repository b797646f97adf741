// The page frame around every page layout of the policy editor: each wizard
// page and each tab of the two policy editors is a PolicyPageCreator holding
// one layout.
//
// - Title and subtitle of the wizard page.
// - Messages: a layout never shows a message box itself. It emits
//   showMessage(QString,QString,QMessageBox::Icon); the frame shows it through
//   the Notifier and hands the pressed button back through messageResult to
//   the layout's analyzeMessageResult(QMessageBox::StandardButton). Either
//   side is connected only when the layout has it.
// - A mouse press that reaches the page itself (on the page, or passed on by
//   a child that does not take it, such as a label) emits
//   closeOpenPopupsSig(), so the owner can close the layout's picture pop-up.
#pragma once

#include <QMessageBox>
#include <QWizardPage>

class QLayout;

namespace corvan::policy_editor {

class PolicyPageCreator : public QWizardPage {
    Q_OBJECT
public:
    // Takes `layout` as the page's layout: the page becomes its parent.
    PolicyPageCreator(QLayout* layout, const QString& title, const QString& subTitle);

    void setSubTitle(const QString& subTitle);
    QLayout* pageLayout() const { return pageLayout_; }

public slots:
    void showMessageBox(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

signals:
    void messageResult(QMessageBox::StandardButton selectedButton);
    void closeOpenPopupsSig();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLayout* pageLayout_;
};

}  // namespace corvan::policy_editor
