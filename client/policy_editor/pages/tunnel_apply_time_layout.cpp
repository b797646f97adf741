#include "client/policy_editor/pages/tunnel_apply_time_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSlider>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "client/policy_editor/pictures/editor_pictures.h"

namespace corvan::policy_editor {

namespace {

constexpr int kBottom = 0;  // module attached
constexpr int kTop = 1;     // module authenticated
constexpr int kDescriptionWidth = 180;

// A 48 x 48 picture and its text side by side.
QHBoxLayout* choiceRow(const QString& fileName, const QString& text, QWidget* parent) {
    auto* picture = new QLabel(parent);
    picture->setFixedSize(48, 48);
    picture->setScaledContents(true);
    picture->setPixmap(QPixmap(QStringLiteral(":/") + imageFolder() + fileName));
    auto* row = new QHBoxLayout();
    row->addWidget(picture);
    row->addWidget(new QLabel(text, parent));
    return row;
}

}  // namespace

const QString& TunnelApplyTimeLayout::attachedText() {
    static const QString text =
        QStringLiteral("Policies in this category will apply when the module is attached to the system.");
    return text;
}

const QString& TunnelApplyTimeLayout::authenticatedText() {
    static const QString text = QStringLiteral(
        "Policies in this category will apply when the user is authenticated by Corvan server (online) or "
        "locally (offline).");
    return text;
}

TunnelApplyTimeLayout::TunnelApplyTimeLayout(int kind, QWidget* parent)
    : kind_(kind),
      slider_(new QSlider(Qt::Vertical, parent)),
      descriptionHeading_(new QLabel(QStringLiteral("Description: "), parent)),
      descriptionText_(new QLabel(parent)) {
    addWidget(new QLabel(parent), 0, 0, 1, 4);

    slider_->setRange(kBottom, kTop);
    slider_->setPageStep(1);
    addWidget(slider_, 1, 0, 2, 1);
    addLayout(choiceRow(QStringLiteral("/TokenLogin.png"), QStringLiteral("Module Authenticated"), parent), 1, 1);
    addLayout(choiceRow(QStringLiteral("/TokenExist.png"), QStringLiteral("Module Attached"), parent), 2, 1);

    descriptionHeading_->setStyleSheet(QStringLiteral("font:bold;"));
    descriptionHeading_->setFixedWidth(kDescriptionWidth);
    descriptionText_->setFixedWidth(kDescriptionWidth);
    descriptionText_->setWordWrap(true);
    auto* description = new QVBoxLayout();
    description->addWidget(descriptionHeading_);
    description->addWidget(descriptionText_);
    description->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    addLayout(description, 1, 3, 4, 1);

    addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Expanding), 3, 2);

    connect(slider_, &QSlider::valueChanged, this, &TunnelApplyTimeLayout::changeDescription);
    // From the minimum where it was made, so the description follows.
    slider_->setValue(kTop);
}

std::uint16_t TunnelApplyTimeLayout::getApplyTime() const {
    return slider_->value() == kBottom ? kModuleAttached : kModuleAuthenticated;
}

void TunnelApplyTimeLayout::setApplyTime(std::uint16_t applyTime) {
    slider_->setValue(applyTime == kModuleAttached ? kBottom : kTop);
}

void TunnelApplyTimeLayout::changeDescription(int selectionIndex) {
    descriptionText_->setText(selectionIndex == 0 ? attachedText() : authenticatedText());
}

}  // namespace corvan::policy_editor
