// Page 5 of the policy wizard: whether a new tunnel compresses its traffic.
// Two exclusive choices, "Yes" and "No"; "No" is checked at start.
#pragma once

#include <QGridLayout>

class QRadioButton;

namespace corvan::policy_editor {

class PolicyCompressionLayout : public QGridLayout {
    Q_OBJECT
public:
    PolicyCompressionLayout();

    bool isYesChecked() const;
    bool isNoChecked() const;

    QRadioButton* yesButton() const { return yes_; }
    QRadioButton* noButton() const { return no_; }

private:
    QRadioButton* yes_;
    QRadioButton* no_;
};

}  // namespace corvan::policy_editor
