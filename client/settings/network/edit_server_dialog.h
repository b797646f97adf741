// The server dialog: edits one server's address, engine ("GNSP") port and
// enable state in its own fields, which the caller reads after accepted(mode)
// ("INSERT" or "EDIT"). A hidden third field carries the server's TCP port
// untested. OK validates in this order: the address against its pattern,
// the port against its pattern, the port's number (at most 32000), then the
// address against the addresses already in use (an edit may keep its own).
#pragma once

#include <QDialog>
#include <QStringList>
#include <cstdint>

class QCheckBox;
class QDialogButtonBox;
class QLineEdit;

namespace corvan::client::settings {

class GDlgEditServerAddress : public QDialog {
    Q_OBJECT
public:
    explicit GDlgEditServerAddress(QWidget* parent = nullptr);

    static constexpr const char* kInsert = "INSERT";
    static constexpr const char* kEdit = "EDIT";

    static QString addressPattern();
    static QString portPattern();

    QLineEdit* addressField() const { return address_; }
    QLineEdit* enginePortField() const { return enginePort_; }
    QLineEdit* serverPortField() const { return serverPort_; }
    QCheckBox* enableBox() const { return enable_; }
    QDialogButtonBox* buttons() const { return buttons_; }
    const QString& mode() const { return mode_; }
    const QStringList& addressesInUse() const { return inUse_; }

    // "%1.%2.%3.%4", the first octet from the lowest byte.
    static QString Dw2Ip(std::uint32_t value);

public slots:
    void addServer(const QStringList& inUse);
    void editServer(const QStringList& inUse, const QString& address);
    void save();
    bool validate();
    bool CheckDuplicateIP(const QString& address) const { return inUse_.contains(address); }
    void fillServerList(const QStringList& inUse) { inUse_ = inUse; }

signals:
    void accepted(const QString& mode);

private:
    QString mode_;
    QStringList inUse_;
    QString editedAddress_;

    QLineEdit* address_;
    QLineEdit* enginePort_;
    QLineEdit* serverPort_;
    QCheckBox* enable_;
    QDialogButtonBox* buttons_;
};

}  // namespace corvan::client::settings
