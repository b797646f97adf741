#include "client/ui/widgets/advanced_filtering_model.h"

namespace corvan::ui {

AdvancedFilteringModel::AdvancedFilteringModel(QObject* parent) : QAbstractListModel(parent) {}

AdvancedFilteringModel::AdvancedFilteringModel(const AdvancedFilteringModel& other)
    : QAbstractListModel(nullptr), items_(other.items_) {}

AdvancedFilteringModel& AdvancedFilteringModel::operator=(const AdvancedFilteringModel& other) {
    if (this == &other) return *this;
    beginResetModel();
    items_ = other.items_;
    endResetModel();
    return *this;
}

int AdvancedFilteringModel::rowCount(const QModelIndex&) const {
    return items_.size();
}

QVariant AdvancedFilteringModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    if (row < 0 || row >= items_.size()) return {};
    const AdvancedFilteringItem& item = items_[row];
    switch (role) {
        case ItemIDRole:
            return item.ItemID;
        case ItemNameRole:
            return item.ItemName;
        case ItemsListRole:
            return item.ItemsList;
        case ItemFilterRole:
            return item.ItemFilter;
        default:
            return {};
    }
}

QHash<int, QByteArray> AdvancedFilteringModel::roleNames() const {
    return {{ItemIDRole, QByteArrayLiteral("ItemID")},
            {ItemNameRole, QByteArrayLiteral("ItemName")},
            {ItemsListRole, QByteArrayLiteral("ItemsList")},
            {ItemFilterRole, QByteArrayLiteral("ItemFilter")}};
}

void AdvancedFilteringModel::addItem(const AdvancedFilteringItem& item) {
    const int row = items_.size();
    beginInsertRows(QModelIndex(), row, row);
    items_.append(item);
    endInsertRows();
}

void AdvancedFilteringModel::removeItem(int row) {
    if (row < 0 || row >= items_.size()) return;
    beginRemoveRows(QModelIndex(), row, row);
    items_.removeAt(row);
    endRemoveRows();
}

void AdvancedFilteringModel::clearItems() {
    if (items_.isEmpty()) return;
    beginRemoveRows(QModelIndex(), 0, items_.size() - 1);
    items_.clear();
    endRemoveRows();
}

}  // namespace corvan::ui
