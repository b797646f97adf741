#include "client/ui/widgets/filter_layout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRegExpValidator>
#include <QSpacerItem>
#include <cstdint>

#include "client/ui/seams/notifier.h"
#include "common/common_tools.h"
#include "platform/byte_order.h"

namespace corvan::ui {

namespace {

QString imagePath(const char* file) {
    return QStringLiteral(":/") + QStringLiteral("Images") + QLatin1String(file);
}

QPushButton* iconButton(const char* file, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setMaximumSize(19, 19);
    button->setFlat(true);
    button->setIcon(QIcon(imagePath(file)));
    button->setIconSize(QSize(19, 19));
    button->setAutoDefault(false);
    button->setEnabled(false);
    return button;
}

// The address as one number with the first octet most significant.
quint32 addressNumber(const QString& dotted) {
    std::uint8_t bytes[4];
    // Ip2Dw puts the first octet in the least significant byte.
    platform::storeLe32(bytes, common::CommonTools::Ip2Dw(dotted.toStdString()));
    return platform::loadBe32(bytes);
}

}  // namespace

QString FilterLayout::patternFor(int itemFilter) {
    switch (itemFilter) {
        case AdvancedFilteringItem::kTextWithoutQuote:
            return QStringLiteral("([^']){1,50}");
        case AdvancedFilteringItem::kIpRangeOrAddressWithNumber: {
            const QString o = QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])");
            const QString dot = QStringLiteral("\\.");
            const QString address = o + dot + o + dot + o + dot + o;
            const QString range =
                QStringLiteral("^") + address + QStringLiteral("\\-") + address + QStringLiteral("$");
            const QString withNumber =
                QStringLiteral("^") + address + QStringLiteral("\\/") + o + QStringLiteral("$");
            return QStringLiteral("^(") + range + QStringLiteral(")|") + QStringLiteral("(") + withNumber +
                   QStringLiteral(")$");
        }
        default:
            return QString();
    }
}

FilterLayout::FilterLayout(QWidget* parent)
    : parentWidget_(parent),
      model_(new AdvancedFilteringModel(this)),
      validator_(new QRegExpValidator(this)),
      mainCombo_(new QComboBox(parent)),
      textField_(new QLineEdit(parent)),
      valueCombo_(new QComboBox(parent)),
      groupBox_(std::make_unique<QGroupBox>(tr("Filter"))),
      filterButton_(iconButton("/filter.png", groupBox_.get())),
      clearButton_(iconButton("/delete.png", groupBox_.get())),
      matchBox_(new QCheckBox(tr("Match"), groupBox_.get())) {
    mainCombo_->setFixedSize(110, 21);
    textField_->setFixedSize(110, 21);
    textField_->setFrame(true);
    textField_->setValidator(validator_);
    textField_->hide();
    valueCombo_->setFixedSize(110, 21);
    valueCombo_->hide();
    matchBox_->setMaximumWidth(60);
    matchBox_->setEnabled(false);

    addWidget(mainCombo_);
    addWidget(textField_);
    addWidget(valueCombo_);
    addWidget(filterButton_);
    addWidget(clearButton_);
    addWidget(matchBox_);
    QHBoxLayout::addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    connect(valueCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &FilterLayout::selectMinorComboBoxItem);
    connect(textField_, &QLineEdit::returnPressed, this, &FilterLayout::pressEnterTextBox);
    connect(textField_, &QLineEdit::textChanged, this, &FilterLayout::filterTextChanged);
    connect(filterButton_, &QPushButton::clicked, this, &FilterLayout::clickedFilterButton);
    connect(clearButton_, &QPushButton::clicked, this, &FilterLayout::clickedClearButton);
}

FilterLayout::~FilterLayout() = default;

void FilterLayout::addItem(int ItemID, const QString& ItemName, const QStringList& ItemsList,
                           int ItemFilter) {
    model_->addItem(AdvancedFilteringItem{ItemID, ItemName, ItemsList, ItemFilter});
}

void FilterLayout::removeItem(int row) {
    model_->removeItem(row);
}

void FilterLayout::clearItems() {
    model_->clearItems();
}

void FilterLayout::fillMainComboBox() {
    for (int row = 0; row < model_->rowCount(); ++row)
        mainCombo_->addItem(
            model_->data(model_->index(row), AdvancedFilteringModel::ItemNameRole).toString());
    connect(mainCombo_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &FilterLayout::selectMainComboBoxItem, Qt::UniqueConnection);
    selectMainComboBoxItem(0);
}

QVariant FilterLayout::currentCategory(int role) const {
    return model_->data(model_->index(mainCombo_->currentIndex()), role);
}

int FilterLayout::currentItemId() const {
    return currentCategory(AdvancedFilteringModel::ItemIDRole).toInt();
}

void FilterLayout::selectMainComboBoxItem(int) {
    const QStringList values = currentCategory(AdvancedFilteringModel::ItemsListRole).toStringList();
    if (!values.isEmpty()) {
        textField_->hide();
        valueCombo_->show();
        // Clearing and refilling change the value combo box's index, which
        // sends "" (when it held values) and then "All".
        valueCombo_->clear();
        valueCombo_->addItem(QStringLiteral("All"));
        valueCombo_->addItems(values);
        return;
    }
    const int kind = currentCategory(AdvancedFilteringModel::ItemFilterRole).toInt();
    textField_->show();
    matchBox_->setChecked(false);
    valueCombo_->hide();
    validator_->setRegExp(QRegExp(patternFor(kind), Qt::CaseInsensitive));
    textField_->setValidator(validator_);
    textField_->setMaxLength(50);
    textField_->clear();
}

void FilterLayout::selectMinorComboBoxItem(int) {
    filterButton_->setEnabled(false);
    matchBox_->setEnabled(false);
    clearButton_->setEnabled(false);
    filterActive_ = true;
    filterText_ = valueCombo_->currentText();
    emit filterDataChange(currentItemId(), filterText_);
}

void FilterLayout::pressEnterTextBox() {
    if (filterButton_->isEnabled()) clickedFilterButton();
}

void FilterLayout::clickedFilterButton() {
    const QString text = textField_->text();
    filterText_ = matchBox_->isChecked() ? text : QStringLiteral("%") + text + QStringLiteral("%");
    if (mainCombo_->currentText() == QLatin1String("IP")) {
        if (!common::CommonTools::isValidIpText(text.toStdString())) {
            notify(parentWidget_, MessageKind::Critical, QStringLiteral("IP Invalid"),
                   QStringLiteral("The enter IP is invalid."));
            return;
        }
        filterText_ = QString::number(addressNumber(text));
    }
    filterButton_->setEnabled(false);
    matchBox_->setEnabled(false);
    clearButton_->setEnabled(true);
    filterActive_ = true;
    emit filterDataChange(currentItemId(), filterText_);
}

void FilterLayout::clickedClearButton() {
    clearButton_->setEnabled(false);
    filterButton_->setEnabled(false);
    matchBox_->setEnabled(false);
    matchBox_->setChecked(false);
    filterActive_ = false;
    // Emptying a non-empty field comes back here through filterTextChanged.
    textField_->clear();
    emit filterDataChange(currentItemId(), textField_->text());
}

void FilterLayout::filterTextChanged(const QString& text) {
    if (text.trimmed().isEmpty()) {
        filterButton_->setEnabled(false);
        matchBox_->setEnabled(false);
        clickedClearButton();
        return;
    }
    filterButton_->setEnabled(true);
    matchBox_->setEnabled(true);
}

}  // namespace corvan::ui
