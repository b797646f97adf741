// The file-chooser seam: dialogs ask the current FileChooser for file and
// folder names instead of calling QFileDialog, so tests can answer by script.
// An empty answer means the user cancelled.
#pragma once

#include <QString>

class QWidget;

namespace corvan::ui {

class FileChooser {
public:
    virtual ~FileChooser() = default;
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter) = 0;
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                 const QString& filter) = 0;
    virtual QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) = 0;
};

// The QFileDialog chooser.
class DialogFileChooser : public FileChooser {
public:
    QString openFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override;
    QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override;
    QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) override;
};

FileChooser& fileChooser();
// Installs c (not owned); null restores the dialog chooser.
FileChooser* setFileChooser(FileChooser* c);

}  // namespace corvan::ui
