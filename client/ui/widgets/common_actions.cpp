#include "client/ui/widgets/common_actions.h"

#include <QPushButton>

namespace corvan::ui {

namespace {

QIcon imageIcon(const char* file) {
    return QIcon(QStringLiteral(":/") + QStringLiteral("Images") + QLatin1String(file));
}

QPushButton* rowButton(const char* file) {
    auto* button = new QPushButton();
    button->setFlat(true);
    button->setFixedSize(24, 24);
    button->setIcon(imageIcon(file));
    return button;
}

}  // namespace

CommonActionsLayout::CommonActionsLayout()
    : addButton_(rowButton("/add.png")),
      editButton_(rowButton("/edit.png")),
      deleteButton_(rowButton("/delete.png")) {
    addWidget(addButton_);
    addWidget(deleteButton_);
    addWidget(editButton_);
    connect(addButton_, &QPushButton::clicked, this, &CommonActionsLayout::addBtnClickedSig);
    connect(editButton_, &QPushButton::clicked, this, &CommonActionsLayout::editBtnClickedSig);
    connect(deleteButton_, &QPushButton::clicked, this, &CommonActionsLayout::deleteBtnClickedSig);
}

CommonActionsLayout::~CommonActionsLayout() {
    for (QPushButton* button : {addButton_.data(), editButton_.data(), deleteButton_.data()})
        if (button != nullptr && button->parent() == nullptr) delete button;
}

void CommonActionsLayout::enableActions(bool actionsStatus) {
    addButton_->setEnabled(actionsStatus);
    editButton_->setEnabled(actionsStatus);
    deleteButton_->setEnabled(actionsStatus);
}

CommonActionsWidget::CommonActionsWidget(QWidget* parent)
    : QWidget(parent),
      addButton_(new QPushButton(imageIcon("/add.png"), tr("Add"), this)),
      editButton_(new QPushButton(imageIcon("/edit.png"), tr("Edit"), this)),
      deleteButton_(new QPushButton(imageIcon("/delete.png"), tr("Delete"), this)) {
    auto* row = new QHBoxLayout(this);
    row->addWidget(addButton_);
    row->addWidget(deleteButton_);
    row->addWidget(editButton_);
    setMaximumWidth(250);
    connect(addButton_, &QPushButton::clicked, this, &CommonActionsWidget::addBtnClickedSig);
    connect(editButton_, &QPushButton::clicked, this, &CommonActionsWidget::editBtnClickedSig);
    connect(deleteButton_, &QPushButton::clicked, this, &CommonActionsWidget::deleteBtnClickedSig);
}

void CommonActionsWidget::showActions(bool visible) {
    addButton_->setVisible(visible);
    editButton_->setVisible(visible);
    deleteButton_->setVisible(visible);
    setMaximumWidth(visible ? 250 : 0);
}

}  // namespace corvan::ui
