// The filter categories of a FilterLayout: a list model of
// AdvancedFilteringItem records by value.
//
// The model's roles are its own numbering 0-3 ("ItemID", "ItemName",
// "ItemsList", "ItemFilter"); they coincide with Qt's display, decoration,
// edit and tool-tip roles, so a plain view shows the identifier as text.
// Removals are announced to views like insertions.
#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QStringList>

namespace corvan::ui {

// One filter category.
struct AdvancedFilteringItem {
    // How free text of a category without fixed values is held.
    enum Kind {
        kIpRangeOrAddressWithNumber = 0,  // "a.b.c.d-e.f.g.h" or "a.b.c.d/n"
        kTextWithoutQuote = 1,            // 1-50 characters, no single quote
    };

    int ItemID = 0;                                // identifier sent with the filter
    QString ItemName;                              // text of the category in the main combo box
    QStringList ItemsList;                         // fixed values; empty: free text
    int ItemFilter = kIpRangeOrAddressWithNumber;  // Kind; other values: no pattern
};

class AdvancedFilteringModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { ItemIDRole = 0, ItemNameRole = 1, ItemsListRole = 2, ItemFilterRole = 3 };

    explicit AdvancedFilteringModel(QObject* parent = nullptr);
    // A copy has no parent and the other's items; assignment resets the
    // views on this model to the other's items.
    AdvancedFilteringModel(const AdvancedFilteringModel& other);
    AdvancedFilteringModel& operator=(const AdvancedFilteringModel& other);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;  // the parent is ignored
    // The field the role names for rows 0 to count - 1; otherwise invalid.
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void addItem(const AdvancedFilteringItem& item);
    // A row outside the list is ignored.
    void removeItem(int row);
    void clearItems();

private:
    QList<AdvancedFilteringItem> items_;
};

}  // namespace corvan::ui
