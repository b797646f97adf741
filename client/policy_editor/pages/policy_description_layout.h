// The policy's name and description: page 8 of the policy wizard and the
// "General" tab of both policy editors.
//
// - Name: at most 10 characters, and only what the validator's pattern
//   "[a-zA-Z0-9-_./]*" lets through (no space, no apostrophe).
// - Description: at most 150 characters and no apostrophe. Whatever a change
//   brings in beyond that is cut away before the cursor, character by
//   character, as a Backspace would (charCounter). The description lives on
//   the page only: no record field holds it.
// - Edit mode (the editors) adds the tick "Policy is disabled" and, for a
//   tunnel (kind 1 or 2), "Compress the traffic on this tunnel".
// - checkName reports an empty name through showMessage; the page frame
//   shows it.
#pragma once

#include <QGridLayout>
#include <QMessageBox>
#include <QRegExp>
#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace corvan::policy_editor {

class PolicyDescriptionLayout : public QGridLayout {
    Q_OBJECT
public:
    static constexpr int kNameMaxLength = 10;
    static constexpr int kDescriptionMaxLength = 150;

    // kind: 1 or 2 tunnel, 3 firewall. editMode: false in the wizard, true
    // in the editors. The widgets are created with `parent` (may be null);
    // the page frame takes them over with the layout.
    PolicyDescriptionLayout(int kind, bool editMode, QWidget* parent = nullptr);

    // False, after reporting "Please enter a name for this policy.", when
    // the name is empty.
    bool checkName();

    QString getName() const;
    QString getDescription() const;
    // True unless "Policy is disabled" is ticked (always true without it).
    bool isPolicyEnabled() const;
    // False without the compression tick.
    bool isCompressionTicked() const;

    // Enablity 1 clears the disabled tick, any other value sets it;
    // Compression 1 sets the compression tick, any other value clears it.
    void loadTunnelPolicy(const QString& name, const QString& description, std::uint8_t enablity,
                          std::uint8_t compression);
    // Sets the name and the disabled tick as above and greys the
    // description (and a compression tick, which only a tunnel page has).
    void loadFirewallPolicy(const QString& name, std::uint8_t enablity);

    QLineEdit* nameEdit() const { return name_; }
    QPlainTextEdit* descriptionEdit() const { return description_; }
    QCheckBox* disabledTick() const { return disabled_; }        // null outside edit mode
    QCheckBox* compressionTick() const { return compression_; }  // null unless edit mode and a tunnel

signals:
    void showMessage(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

public slots:
    void charCounter();

private:
    int kind_;
    bool editMode_;
    QRegExp namePattern_;
    QLabel* nameLabel_;
    QLineEdit* name_;
    QLabel* descriptionLabel_;
    QPlainTextEdit* description_;
    QCheckBox* disabled_ = nullptr;
    QCheckBox* compression_ = nullptr;
};

}  // namespace corvan::policy_editor
