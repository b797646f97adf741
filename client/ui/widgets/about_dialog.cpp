#include "client/ui/widgets/about_dialog.h"

#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>

namespace corvan::ui {

namespace {
// The maker's lines. Reserved ".example" names: the project publishes no
// site or mail address of its own here.
const char kCompany[] = "Telmoris Co.";
const char kWebsite[] = "https://telmoris.example/";
const char kEmail[] = "support@telmoris.example";
const char kYears[] = "2009-2026";
const char kPlatformLabel[] = "(Linux)";
}  // namespace

GDlgAbout::GDlgAbout(QWidget* parent, const QString& logoPath, const QString& sidePath,
                     const QString& productText)
    : QDialog(parent, Qt::Dialog | Qt::WindowSystemMenuHint) {
    setWindowTitle(tr("About"));
    setFixedSize(410, 310);

    grid_ = new QGridLayout(this);

    // A missing picture leaves its label empty: QPixmap of a missing
    // resource is null and the label shows nothing.
    logo_ = new QLabel(this);
    logo_->setPixmap(QPixmap(logoPath));
    logo_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    version_ = new QLabel(QStringLiteral("%1 %2.%3.%4.%5 %6 %7")
                              .arg(productText)
                              .arg(4)
                              .arg(7)
                              .arg(2)
                              .arg(3473)
                              .arg(QLatin1String(kPlatformLabel), QString()),
                          this);

    company1_ = new QLabel(QLatin1String(kCompany), this);
    company2_ = new QLabel(QLatin1String(kCompany), this);
    website_ = new QLabel(
        tr("Web site:") + QStringLiteral(" <a href=\"%1\">%1</a>").arg(QLatin1String(kWebsite)), this);
    website_->setTextFormat(Qt::RichText);
    website_->setOpenExternalLinks(false);
    email_ = new QLabel(tr("Email:") + QLatin1Char(' ') + QLatin1String(kEmail), this);
    copyright_ =
        new QLabel(tr("Copyright (C) %1 %2").arg(QLatin1String(kYears), QLatin1String(kCompany)), this);
    rights_ = new QLabel(tr("All rights to this product belong to\n"
                            "%1; unauthorised copying or\n"
                            "redistribution will be prosecuted.")
                             .arg(QLatin1String(kCompany)),
                         this);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal, this);

    picture_ = new QLabel(this);
    picture_->setPixmap(QPixmap(sidePath));

    line_ = new QFrame(this);
    line_->setFrameShape(QFrame::HLine);
    line_->setFrameShadow(QFrame::Sunken);

    grid_->addWidget(picture_, 0, 0, 14, 1);
    grid_->addWidget(logo_, 1, 1);
    grid_->addWidget(version_, 4, 1);
    grid_->addWidget(company1_, 5, 1);
    grid_->addWidget(website_, 7, 1);
    grid_->addWidget(email_, 8, 1);
    grid_->addWidget(copyright_, 10, 1);
    grid_->addWidget(rights_, 11, 1);
    grid_->addWidget(line_, 12, 1);
    // The button box shares row 13 with the second company label: each
    // keeps to its own end of the row (the label left, the button right) so
    // that neither covers the other or the picture.
    grid_->addWidget(company2_, 13, 1, Qt::AlignLeft);
    grid_->addWidget(buttons_, 13, 0, 1, 2, Qt::AlignRight);

    connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::close);
}

}  // namespace corvan::ui
