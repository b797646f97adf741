#include "client/settings/diagnostics/tech_report_dialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include <climits>
#include <vector>

#include "client/core/wide_text.h"
#include "client/ui/seams/file_chooser.h"
#include "client/ui/seams/notifier.h"

namespace corvan::client::diagnostics {

namespace {
const char kProduct[] = "Corvan";
const char kHeaderStyle[] = "background:#fff; border:4px solid #fff;";
}  // namespace

GDlgTechReport::GDlgTechReport(QWidget* parent, FactsFactory facts)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint), facts_(std::move(facts)) {
    if (!facts_) facts_ = linuxReportFacts;
    setWindowTitle(QStringLiteral("Technical Report"));
    setWindowIcon(QIcon(QStringLiteral(":/images/support.png")));

    auto* grid = new QGridLayout(this);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    auto* picture = new QLabel(this);
    picture->setPixmap(QPixmap(QStringLiteral(":/images/support.png")));
    picture->setStyleSheet(QLatin1String(kHeaderStyle));
    headerText_ = new QLabel(
        QStringLiteral("<html><body style='color:#333;margin:6px;'><h4 style='margin-bottom:0px;'> %1 Technical "
                       "Report</h4><p style='margin-left:16px;margin-top:5px;'>This report may be useful in helping "
                       "network administrators <br>for resolve any problem you may be "
                       "experiencing.</p></body></html>")
            .arg(QLatin1String(kProduct)),
        this);
    headerText_->setTextFormat(Qt::RichText);
    headerText_->setStyleSheet(QLatin1String(kHeaderStyle));
    header->addWidget(picture);
    header->addWidget(headerText_, 1);
    grid->addLayout(header, 0, 0, 1, 2);

    auto* about = new QLabel(
        QStringLiteral("This report contains information regarding the condition of the %1 client \nas well as the "
                       "system on which it is running.\n\nThe data collected will only be used to help fix problems "
                       "experienced with the \nprogram.This report can be send to network administrators for "
                       "resolve the\nproblem.")
            .arg(QLatin1String(kProduct)),
        this);
    grid->addWidget(about, 2, 0, 1, 2);

    path_ = new QLineEdit(QDir::homePath() + QStringLiteral("/techreport.trf"), this);
    path_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    browse_ = new QPushButton(tr("&Browse..."), this);
    grid->addWidget(path_, 3, 0);
    grid->addWidget(browse_, 3, 1);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    grid->addWidget(line, 4, 0, 1, 2);

    buttons_ = new QDialogButtonBox(this);
    generate_ = buttons_->addButton(tr("&Generate"), QDialogButtonBox::AcceptRole);
    buttons_->addButton(QStringLiteral("&Cancel"), QDialogButtonBox::RejectRole);
    grid->addWidget(buttons_, 5, 1);

    connect(browse_, &QPushButton::clicked, this, &GDlgTechReport::browse);
    connect(generate_, &QPushButton::clicked, this, &GDlgTechReport::generateLog);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QWidget::close);
}

GDlgTechReport::~GDlgTechReport() = default;

void GDlgTechReport::browse() {
    QString dir = ui::fileChooser().existingDirectory(
        this, tr("Choose a destination directory for Technical report file"), QDir::currentPath());
    if (dir.isEmpty()) return;
    path_->setText(dir + QStringLiteral("/Technical_Report.rtf"));
}

void GDlgTechReport::generateLog() {
    std::unique_ptr<ReportFacts> facts = facts_();
    // The edit's wide text as the file name's bytes: UTF-8, whatever the
    // locale. One that does not fit a path is a wrong file address.
    const QString text = path_->text();
    std::vector<char> name(PATH_MAX);
    const bool named = wideToMultiByte(name.data(), reinterpret_cast<const char16_t*>(text.utf16()),
                                       static_cast<int>(name.size()), kCodePageUtf8) != nullptr;
    writer_ = std::make_unique<TechReportWriter>(name.data(), *facts);
    // The path check, then the report through a temporary file renamed onto
    // the path; a failure of either leaves any earlier report as it was.
    bool ok = named && TechReportWriter::pathWritable(writer_->path());
    if (ok) {
        writer_->writeAll();
        ok = writer_->commit();
    }
    writer_.reset();
    if (!ok) {
        ui::notify(this, ui::MessageKind::Critical, QStringLiteral("Error"),
                   QStringLiteral("Wrong file address or insufficient privilege"));
        return;
    }
    ui::notify(this, ui::MessageKind::Information, QStringLiteral("Info"),
               QStringLiteral("Technical report successfully generated."));
    close();
}

}  // namespace corvan::client::diagnostics
