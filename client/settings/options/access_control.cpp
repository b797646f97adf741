#include "client/settings/options/access_control.h"

#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QSpacerItem>
#include <QTableWidget>

#include "client/core/session/auth_configurs.h"
#include "client/ui/seams/notifier.h"
#include "client/ui/widgets/common_tools.h"

namespace corvan::client::settings {

namespace {

constexpr int kViewSize = 400;

const QStringList& headers() {
    static const QStringList h{QStringLiteral("Network IP"), QStringLiteral("Protocol"),
                               QStringLiteral("Port")};
    return h;
}

}  // namespace

AccessControl::AccessControl(QWidget* parent, RuleSource source)
    : QDialog(parent), source_(std::move(source)) {
    protocols_ = {{0, QStringLiteral("ANY")},      {1, QStringLiteral("ICMP")}, {6, QStringLiteral("TCP")},
                  {8, QStringLiteral("EGP")},      {17, QStringLiteral("UDP")}, {20, QStringLiteral("HMP")},
                  {22, QStringLiteral("XNS_IDP")}, {27, QStringLiteral("RDP")}, {50, QStringLiteral("ESP")},
                  {51, QStringLiteral("AH")},      {66, QStringLiteral("RVD")}, {255, QStringLiteral("RAW")}};

    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint);
    setWindowTitle(QStringLiteral("User access rights"));
    setWindowIcon(QIcon(QStringLiteral(":/images/Connect.png")));

    auto* layout = new QGridLayout(this);

    // The white header.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    const QString white = QStringLiteral("background:#fff; border:2px solid #fff;");
    auto* picture = new QLabel(this);
    picture->setPixmap(QPixmap(QStringLiteral(":/images/Connect.png"))
                           .scaled(40, 40, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    picture->setStyleSheet(white);
    auto* title = new QLabel(
        QStringLiteral(
            "<html><body style='color:#333;margin:2px;'><h4 style='margin-bottom:0px;'>User access "
            "policies report</h4><p style='margin-left:0px;margin-top:5px;'>This report can be useful "
            "to detect server access<br>problems.</p></body></html>"),
        this);
    title->setTextFormat(Qt::RichText);
    title->setStyleSheet(white);
    header->addWidget(picture);
    header->addWidget(title, 1);
    layout->addLayout(header, 0, 0);

    auto* box = new QGroupBox(this);
    auto* grid = new QGridLayout(box);
    auto* filterRow = new QHBoxLayout();
    filterRow->addWidget(new QLabel(QStringLiteral("Filter: "), box));
    filter_ = new QLineEdit(box);
    filter_->setPlaceholderText(QStringLiteral("IP address"));
    filter_->setFixedSize(120, 20);
    filter_->setFrame(true);
    // An IPv4 address or a beginning of one.
    const QString octet = QStringLiteral("(?:[0-1]?[0-9]?[0-9]|2[0-4][0-9]|25[0-5])");
    filter_->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("^(%1)?(\\.%1)?(\\.%1)?(\\.%1)?$").arg(octet),
                           QRegularExpression::CaseInsensitiveOption),
        filter_));
    filterButton_ = new QPushButton(box);
    clearButton_ = new QPushButton(box);
    const struct {
        QPushButton* button;
        const char* icon;
    } buttons[] = {{filterButton_, ":/images/filter.png"}, {clearButton_, ":/images/delete.png"}};
    for (const auto& b : buttons) {
        b.button->setFlat(true);
        b.button->setMaximumSize(20, 20);
        b.button->setIcon(QIcon(QString::fromLatin1(b.icon)));
        b.button->setEnabled(false);
    }
    filterRow->addWidget(filter_);
    filterRow->addWidget(filterButton_);
    filterRow->addWidget(clearButton_);
    filterRow->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    filterButton_->setFocus();

    table_ = new QTableWidget(0, 3, box);
    table_->setHorizontalHeaderLabels(headers());
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->resizeColumnsToContents();

    auto* line = new QFrame(box);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    count_ = new QLabel(box);

    grid->addLayout(filterRow, 1, 0);
    grid->addWidget(table_, 2, 0);
    grid->addWidget(line, 3, 0);
    grid->addWidget(count_, 4, 0);
    layout->addWidget(box, 1, 0);

    ui::CommonTools::centerWidget(this, kViewSize, kViewSize);

    connect(filter_, &QLineEdit::returnPressed, this, &AccessControl::clickedFilterButton);
    connect(filterButton_, &QPushButton::clicked, this, &AccessControl::clickedFilterButton);
    connect(clearButton_, &QPushButton::clicked, this, &AccessControl::clickedClearButton);
    connect(filter_, &QLineEdit::textChanged, this, &AccessControl::filterTextChanged);
}

AccessControl::~AccessControl() = default;

void AccessControl::fillTable(const QString& filter) {
    rules_ = source_ ? source_() : std::vector<AccessRule>();
    if (rules_.empty()) {
        ui::notify(this, ui::MessageKind::Warning, tr("Info"),
                   tr("You might not have permission to use organization servers."));
        return;
    }
    table_->setRowCount(0);
    rowCount_ = 0;
    table_->setHorizontalHeaderLabels(headers());
    for (int i = 0; i < static_cast<int>(rules_.size()); ++i) addRuleRow(i, filter);
    count_->setText(QStringLiteral("Policies count: %1").arg(rules_.size()));
    table_->resizeColumnsToContents();
    fitTable();
    show();
}

void AccessControl::fitTable() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize room = screen != nullptr ? screen->availableGeometry().size() : QSize(kViewSize, kViewSize);
    const int frame = 2 * table_->frameWidth();
    const QSize content(table_->verticalHeader()->sizeHint().width() + table_->horizontalHeader()->length() + frame,
                        table_->horizontalHeader()->sizeHint().height() + table_->verticalHeader()->length() + frame);
    table_->setMinimumSize(content.boundedTo(room * 3 / 4));
    // The layouts between keep the sizes they knew until told.
    for (QWidget* w = table_; w != this; w = w->parentWidget()) w->updateGeometry();
    const QSize wanted = size().expandedTo(layout()->totalMinimumSize()).boundedTo(room);
    if (wanted != size()) ui::CommonTools::centerWidget(this, wanted.width(), wanted.height());
}

void AccessControl::addRuleRow(int index, const QString& filter) {
    if (index < 0 || index >= static_cast<int>(rules_.size())) return;
    const AccessRule& rule = rules_[static_cast<std::size_t>(index)];
    const QString trimmed = filter.trimmed();
    if (!trimmed.isEmpty() && !rule.network.startsWith(trimmed, Qt::CaseSensitive)) return;
    QString protocol = protocols_.value(rule.protocol, QString::number(rule.protocol));
    if (rule.ports == QLatin1String("0") && protocol != QLatin1String("UDP") &&
        protocol != QLatin1String("TCP") && protocol != QLatin1String("ICMP"))
        protocol = QStringLiteral("ANY");
    table_->insertRow(rowCount_);
    const QString cells[3] = {rule.network, protocol, rule.ports};
    for (int column = 0; column < 3; ++column) {
        auto* item = new QTableWidgetItem(cells[column]);
        item->setTextAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        table_->setItem(rowCount_, column, item);
    }
    ++rowCount_;
}

void AccessControl::accessControlDialogShow() {
    fillTable(QString());
}

void AccessControl::clickedFilterButton() {
    fillTable(filter_->text());
    filterButton_->setEnabled(false);
    clearButton_->setEnabled(true);
}

void AccessControl::clickedClearButton() {
    fillTable(QString());
    filterButton_->setEnabled(false);
    clearButton_->setEnabled(false);
    filter_->clear();
}

void AccessControl::filterTextChanged(const QString& text) {
    filterButton_->setEnabled(!text.trimmed().isEmpty());
}

}  // namespace corvan::client::settings
