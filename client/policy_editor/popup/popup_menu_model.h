// The entries of a picture pop-up: id, picture path and tooltip, in the order
// they were appended. QML reads them under the role names "idContent" (role
// 0), "content" (role 1) and "toolTipString" (role 2).
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QString>
#include <QVector>

namespace corvan::policy_editor {

struct PopupItem {
    QString id;       // the caller's identifier, a decimal number: an end kind or a direction
    QString content;  // the picture's resource path, ":/Images/user.png"
    QString toolTip;  // shown under the picture on hover; empty: no tooltip
};

class PopupMenuModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = 0, ContentRole = 1, ToolTipRole = 2 };

    explicit PopupMenuModel(QObject* parent = nullptr);

    void appendItem(const PopupItem& item);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QVector<PopupItem> items_;
};

}  // namespace corvan::policy_editor
