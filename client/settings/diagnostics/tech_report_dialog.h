// The "Technical Report" dialog: the user picks the report's path and
// presses "&Generate"; the report is written synchronously (TechReportWriter)
// and an information box says so. A path that cannot be opened for reading
// and writing gives an error box and the dialog stays open.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>

#include "client/settings/diagnostics/tech_report_writer.h"

class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvan::client::diagnostics {

class GDlgTechReport : public QDialog {
    Q_OBJECT
public:
    using FactsFactory = std::function<std::unique_ptr<ReportFacts>()>;

    // facts: where the report's facts come from (Linux facts by default).
    explicit GDlgTechReport(QWidget* parent, FactsFactory facts = {});
    ~GDlgTechReport() override;

    QLineEdit* pathEdit() const { return path_; }
    QPushButton* browseButton() const { return browse_; }
    QPushButton* generateButton() const { return generate_; }
    QDialogButtonBox* buttonBox() const { return buttons_; }
    QLabel* headerText() const { return headerText_; }

public Q_SLOTS:
    void browse();
    void generateLog();

private:
    FactsFactory facts_;
    std::unique_ptr<TechReportWriter> writer_;
    QLabel* headerText_;
    QLineEdit* path_;
    QPushButton* browse_;
    QPushButton* generate_;
    QDialogButtonBox* buttons_;
};

}  // namespace corvan::client::diagnostics
