// The access rights view "User access rights": a read-only table of the
// access rules the server granted to the logged-in user (network, protocol,
// ports), with a prefix filter on the network text. Every refill copies the
// rules afresh from their source (the session's process-wide list unless a
// caller gives another); with no rules the view only warns and stays
// closed. GUI thread only.
#pragma once

#include <QDialog>
#include <QMap>
#include <QString>
#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

// The session's rule list (client/core/session/auth_configurs.h, which
// only builds without Qt's keywords; this header is read by code with them).
namespace corvan::client {
struct AccessRule;
std::vector<AccessRule> accessRuleList();
}  // namespace corvan::client

namespace corvan::client::settings {

class AccessControl : public QDialog {
    Q_OBJECT
public:
    using RuleSource = std::function<std::vector<AccessRule>()>;

    explicit AccessControl(QWidget* parent = nullptr, RuleSource source = &client::accessRuleList);
    ~AccessControl() override;

    QLineEdit* filterEdit() const { return filter_; }
    QPushButton* filterButton() const { return filterButton_; }
    QPushButton* clearButton() const { return clearButton_; }
    QTableWidget* table() const { return table_; }
    QLabel* countLabel() const { return count_; }

public Q_SLOTS:
    void accessControlDialogShow();
    void clickedFilterButton();
    void clickedClearButton();
    void filterTextChanged(const QString& text);

public:
    void fillTable(const QString& filter);
    void addRuleRow(int index, const QString& filter);

private:
    // Grows the view from its 400 x 400 until the table shows every column
    // and row without scroll bars, at most to the screen's free area; it
    // never shrinks, so a filter does not make it jump.
    void fitTable();

    RuleSource source_;
    std::vector<AccessRule> rules_;
    QMap<int, QString> protocols_;
    int rowCount_ = 0;
    QLineEdit* filter_;
    QPushButton* filterButton_;
    QPushButton* clearButton_;
    QTableWidget* table_;
    QLabel* count_;
};

}  // namespace corvan::client::settings
