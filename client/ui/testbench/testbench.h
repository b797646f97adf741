// The GUI test bench: what every GUI test program of the client uses.
//
// - runGuiTests(): the test main. Runs offscreen with Qt Quick in software
//   (QT_QPA_PLATFORM=offscreen, QT_QUICK_BACKEND=software
//   unless set), creates the QApplication, loads the pictures and installs
//   the warning trap before running every test.
// - The warning trap fails the running test on any Qt warning or critical
//   message (a dropped queued argument, a bad connection, a missing
//   property show up there). ExpectQtWarnings lets a test accept the ones
//   it provokes on purpose.
// - ScriptedNotifier, ScriptedFileChooser and RecordingHelpViewer stand in
//   for message boxes, file dialogs and the help viewer while installed.
#pragma once

#include <QMessageBox>
#include <QStringList>
#include <QVector>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "client/ui/seams/file_chooser.h"
#include "client/ui/seams/help_viewer.h"
#include "client/ui/seams/notifier.h"

namespace corvan::ui::testbench {

int runGuiTests(int argc, char** argv);

// While alive, Qt warnings containing `fragment` are counted instead of
// failing the test.
class ExpectQtWarnings {
public:
    explicit ExpectQtWarnings(const QString& fragment);
    ~ExpectQtWarnings();
    int count() const;

    struct State {
        QString fragment;
        int count = 0;
    };

private:
    std::unique_ptr<State> state_;
};

struct RecordedMessage {
    QWidget* parent;
    Message message;
};

// Records every message and answers from the script: queued answers first,
// then the responder when one is set, else the default answer.
class ScriptedNotifier : public Notifier {
public:
    ScriptedNotifier();
    ~ScriptedNotifier() override;  // uninstalls itself

    QMessageBox::StandardButton ask(QWidget* parent, const Message& message) override;

    void answerNext(QMessageBox::StandardButton button) { queued_.push_back(button); }
    void setDefaultAnswer(QMessageBox::StandardButton button) { defaultAnswer_ = button; }
    void setResponder(std::function<QMessageBox::StandardButton(const Message&)> responder) {
        responder_ = std::move(responder);
    }
    const QVector<RecordedMessage>& messages() const { return messages_; }

private:
    Notifier* previous_;
    std::deque<QMessageBox::StandardButton> queued_;
    QMessageBox::StandardButton defaultAnswer_ = QMessageBox::Ok;
    std::function<QMessageBox::StandardButton(const Message&)> responder_;
    QVector<RecordedMessage> messages_;
};

struct FileRequest {
    enum Kind { Open, Save, Directory } kind;
    QString caption, dir, filter;
};

class ScriptedFileChooser : public FileChooser {
public:
    ScriptedFileChooser();
    ~ScriptedFileChooser() override;

    void answerNext(const QString& path) { answers_.push_back(path); }  // "" = cancelled
    const QVector<FileRequest>& requests() const { return requests_; }

    QString openFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override;
    QString saveFileName(QWidget* parent, const QString& caption, const QString& dir,
                         const QString& filter) override;
    QString existingDirectory(QWidget* parent, const QString& caption, const QString& dir) override;

private:
    QString next(FileRequest request);

    FileChooser* previous_;
    std::deque<QString> answers_;
    QVector<FileRequest> requests_;
};

class RecordingHelpViewer : public HelpViewer {
public:
    RecordingHelpViewer();
    ~RecordingHelpViewer() override;

    bool open(const QString& file, const QString& topic) override;
    const QStringList& files() const { return files_; }
    const QStringList& topics() const { return topics_; }

private:
    HelpViewer* previous_;
    QStringList files_, topics_;
};

}  // namespace corvan::ui::testbench
