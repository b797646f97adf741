// The add, edit and delete buttons a list view places beside itself.
//
// CommonActionsLayout: a row of three flat 24 x 24 icon buttons without
// text, placed add, delete, edit; each click becomes one signal and
// enableActions switches the three together. CommonActionsWidget: the same
// row as a widget, the buttons labelled beside their icons, which can be
// shown or folded away.
#pragma once

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace corvan::ui {

class CommonActionsLayout : public QHBoxLayout {
    Q_OBJECT
public:
    CommonActionsLayout();
    // Buttons never placed in a widget go with the layout.
    ~CommonActionsLayout() override;

    QPushButton* addButton() const { return addButton_; }
    QPushButton* editButton() const { return editButton_; }
    QPushButton* deleteButton() const { return deleteButton_; }

signals:
    void addBtnClickedSig();
    void editBtnClickedSig();
    void deleteBtnClickedSig();

public slots:
    void enableActions(bool actionsStatus);

private:
    QPointer<QPushButton> addButton_;
    QPointer<QPushButton> editButton_;
    QPointer<QPushButton> deleteButton_;
};

class CommonActionsWidget : public QWidget {
    Q_OBJECT
public:
    explicit CommonActionsWidget(QWidget* parent = nullptr);

    // Shows the three buttons with the widget at most 250 wide, or hides
    // them and folds the widget to width 0.
    void showActions(bool visible);

    QPushButton* addButton() const { return addButton_; }
    QPushButton* editButton() const { return editButton_; }
    QPushButton* deleteButton() const { return deleteButton_; }

signals:
    void addBtnClickedSig();
    void editBtnClickedSig();
    void deleteBtnClickedSig();

private:
    QPushButton* addButton_;
    QPushButton* editButton_;
    QPushButton* deleteButton_;
};

}  // namespace corvan::ui
