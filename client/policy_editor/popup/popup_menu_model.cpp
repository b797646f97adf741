#include "client/policy_editor/popup/popup_menu_model.h"

namespace corvan::policy_editor {

PopupMenuModel::PopupMenuModel(QObject* parent) : QAbstractListModel(parent) {}

void PopupMenuModel::appendItem(const PopupItem& item) {
    const int row = static_cast<int>(items_.size());
    beginInsertRows(QModelIndex(), row, row);
    items_.append(item);
    endInsertRows();
}

int PopupMenuModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant PopupMenuModel::data(const QModelIndex& index, int role) const {
    if (index.row() < 0 || index.row() >= items_.size()) return QVariant();
    const PopupItem& item = items_[index.row()];
    switch (role) {
        case IdRole:
            return item.id;
        case ContentRole:
            return item.content;
        case ToolTipRole:
            return item.toolTip;
        default:
            return QVariant();
    }
}

QHash<int, QByteArray> PopupMenuModel::roleNames() const {
    return {{IdRole, "idContent"}, {ContentRole, "content"}, {ToolTipRole, "toolTipString"}};
}

}  // namespace corvan::policy_editor
