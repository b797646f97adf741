// The zone dialog: edits one zone (name, user ID, server order, zone key)
// directly in the caller's ZoneItem. OK validates; a refused input keeps the
// dialog open with a message, an accepted one is written into the record and
// reported by accepted(index, mode) with mode "INSERT" or "EDIT".
//
// User ID rules: a record whose user ID (taken unsigned) is below 100 gets a
// disabled field (only setZoneInfo disables it, only editZone enables it, and
// never for user ID "1"); an enabled field must hold 101 or more.
// The key field is a password field; its text is wiped once saved or when
// the dialog closes.
#pragma once

#include <QDialog>
#include <QString>

#include "client/core/settings/zone_records.h"

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace corvan::ui {
class LineEditEye;
}

namespace corvan::client::settings {

class GDlgEditZone : public QDialog {
    Q_OBJECT
public:
    explicit GDlgEditZone(QWidget* parent = nullptr);

    static constexpr const char* kInsert = "INSERT";
    static constexpr const char* kEdit = "EDIT";

    void setZoneInfo(ZoneItem* record, int index, bool usf);
    void setUSFActivity(bool usf) { usf_ = usf; }

    QLineEdit* nameField() const { return name_; }
    QLineEdit* userIdField() const { return userId_; }
    QLabel* zoneNumberLabel() const { return zoneNumber_; }
    QRadioButton* randomlyChoice() const { return randomly_; }
    QRadioButton* ascendingChoice() const { return ascending_; }
    QCheckBox* changeKeyBox() const { return changeKey_; }
    ui::LineEditEye* keyField() const { return key_; }
    QDialogButtonBox* buttons() const { return buttons_; }
    const QString& mode() const { return mode_; }

public slots:
    void addZone();
    void editZone();
    void save();

signals:
    void accepted(int index, const QString& mode);

protected:
    void hideEvent(QHideEvent* event) override;

private:
    ZoneItem* record_ = nullptr;
    int index_ = 0;
    bool usf_ = false;
    QString mode_;

    QLineEdit* name_;
    QLabel* zoneNumber_;
    QLineEdit* userId_;
    QRadioButton* randomly_;
    QRadioButton* ascending_;
    QCheckBox* changeKey_;
    ui::LineEditEye* key_;
    QDialogButtonBox* buttons_;
};

}  // namespace corvan::client::settings
