// A one-line filter bar for list and tree views. The owner registers
// categories (addItem, then fillMainComboBox once); the user picks one in
// the main combo box and either types a filter text, held to the category's
// pattern, or picks one of the category's fixed values. The bar emits
// filterDataChange(category's ItemID, filter text).
//
// Free-text mode (field shown): idle (Filter and Match disabled, field
// empty) -> typing (both enabled) -> Filter or Return -> filtered (both
// disabled, Clear enabled, filter active) -> Clear -> idle. Without "Match"
// the text is sent as "%text%"; in the category named "IP" the text must be
// a dotted address and is sent as its decimal number, first octet most
// significant. The text is meant for a LIKE or equality test: whoever puts
// it into a query binds it as a parameter.
//
// Value mode (value combo box shown): every choice, "All" included, is sent
// at once. Refilling the combo box for a category sends "" (when it held
// values) and then "All", as a user's choice would.
//
// Kept as the bar has always behaved: Clear with a non-empty field sends the
// empty filter twice (emptying the field runs Clear once more), and so does
// a blank typed into the empty field.
//
// The layout is not installed on its parent widget: the owner places it.
// The parent widget parents the bar's widgets until then and its message
// boxes.
#pragma once

#include <QHBoxLayout>
#include <QString>
#include <QStringList>
#include <memory>

#include "client/ui/widgets/advanced_filtering_model.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QRegExpValidator;

namespace corvan::ui {

class FilterLayout : public QHBoxLayout {
    Q_OBJECT
public:
    explicit FilterLayout(QWidget* parent);
    ~FilterLayout() override;

    void addItem(int ItemID, const QString& ItemName, const QStringList& ItemsList, int ItemFilter);
    using QHBoxLayout::addItem;
    void removeItem(int row);
    void clearItems();
    // Lists every category in the main combo box and selects the first.
    void fillMainComboBox();
    // Whether a filter was sent and not cleared.
    bool isFilterActive() const { return filterActive_; }

    // The free-text pattern of a category kind (AdvancedFilteringItem::Kind);
    // empty for other kinds.
    static QString patternFor(int itemFilter);

    // The parts, for tests and the gallery.
    AdvancedFilteringModel* model() const { return model_; }
    QComboBox* mainComboBox() const { return mainCombo_; }
    QLineEdit* textField() const { return textField_; }
    QComboBox* valueComboBox() const { return valueCombo_; }
    QPushButton* filterButton() const { return filterButton_; }
    QPushButton* clearButton() const { return clearButton_; }
    QCheckBox* matchCheckBox() const { return matchBox_; }
    QRegExpValidator* validator() const { return validator_; }
    const QString& filterText() const { return filterText_; }

signals:
    void filterDataChange(int filterType, const QString& filterData);

public slots:
    void selectMainComboBoxItem(int index);
    void selectMinorComboBoxItem(int index);
    void pressEnterTextBox();
    void clickedFilterButton();
    void clickedClearButton();
    void filterTextChanged(const QString& text);

private:
    QVariant currentCategory(int role) const;
    int currentItemId() const;

    QWidget* parentWidget_;
    AdvancedFilteringModel* model_;
    QRegExpValidator* validator_;
    QComboBox* mainCombo_;
    QLineEdit* textField_;
    QComboBox* valueCombo_;
    // Holds the buttons and "Match" until the layout's widget takes them; it
    // is never shown.
    std::unique_ptr<QGroupBox> groupBox_;
    QPushButton* filterButton_;
    QPushButton* clearButton_;
    QCheckBox* matchBox_;
    QString filterText_;
    bool filterActive_ = false;
};

}  // namespace corvan::ui
