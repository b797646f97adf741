#include "client/policy_editor/pages/policy_compression_layout.h"

#include <QRadioButton>

namespace corvan::policy_editor {

PolicyCompressionLayout::PolicyCompressionLayout()
    : yes_(new QRadioButton(QStringLiteral("Yes"))), no_(new QRadioButton(QStringLiteral("No"))) {
    no_->setChecked(true);
    addWidget(yes_, 0, 0);
    addWidget(no_, 1, 0);
}

bool PolicyCompressionLayout::isYesChecked() const {
    return yes_->isChecked();
}

bool PolicyCompressionLayout::isNoChecked() const {
    return no_->isChecked();
}

}  // namespace corvan::policy_editor
