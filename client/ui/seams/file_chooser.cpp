#include "client/ui/seams/file_chooser.h"

#include <QFileDialog>

namespace corvan::ui {

namespace {
FileChooser* g_installed = nullptr;
}

QString DialogFileChooser::openFileName(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString DialogFileChooser::saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                        const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString DialogFileChooser::existingDirectory(QWidget* parent, const QString& caption, const QString& dir) {
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

FileChooser& fileChooser() {
    static DialogFileChooser dialogs;
    return g_installed != nullptr ? *g_installed : dialogs;
}

FileChooser* setFileChooser(FileChooser* c) {
    FileChooser* previous = g_installed;
    g_installed = c;
    return previous;
}

}  // namespace corvan::ui
