#include "client/ui/testbench/testbench.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <algorithm>
#include <vector>

#include "client/ui/resources.h"

namespace corvan::ui::testbench {

namespace {

using Expectation = ExpectQtWarnings::State;

std::mutex g_mutex;
std::vector<Expectation*> g_expected;
QtMessageHandler g_previousHandler = nullptr;

// The offscreen platform cannot hand a window's size limits to a window
// system and says so each time a shown window's limits change (a window that
// grows to fit its content); that is the platform, not the window.
bool platformNoise(const QString& text) {
    if (text.contains(QLatin1String("This plugin does not support propagateSizeHints()"))) return true;
    // With no window manager on the bench, a focus request can reach the X
    // server before the window it names is viewable; the server refuses it
    // with BadMatch and Qt reports that as an XCB error. A race of the
    // bench's bare X server, not a fault of the program.
    return text.contains(QLatin1String("XCB error: 8 (BadMatch)")) &&
           text.contains(QLatin1String("(SetInputFocus)"));
}

void trap(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if ((type == QtWarningMsg || type == QtCriticalMsg) && !platformNoise(text)) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (Expectation* e : g_expected) {
                if (text.contains(e->fragment)) {
                    ++e->count;
                    return;
                }
            }
        }
        ADD_FAILURE() << "Qt " << (type == QtWarningMsg ? "warning" : "critical") << ": "
                      << text.toStdString() << " (" << (context.file != nullptr ? context.file : "?") << ':'
                      << context.line << ')';
        return;
    }
    if (g_previousHandler != nullptr) g_previousHandler(type, context, text);
}

}  // namespace

ExpectQtWarnings::ExpectQtWarnings(const QString& fragment) : state_(std::make_unique<State>()) {
    state_->fragment = fragment;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_expected.push_back(state_.get());
}

ExpectQtWarnings::~ExpectQtWarnings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_expected.erase(std::remove(g_expected.begin(), g_expected.end(), state_.get()), g_expected.end());
}

int ExpectQtWarnings::count() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return state_->count;
}

int runGuiTests(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt Quick views render in software: offscreen has no OpenGL.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    // Nothing on the bench draws with OpenGL, so on the X11 platform no GLX
    // integration is loaded: the windows stay raster, and the machine's GL
    // driver (with whatever it allocates and keeps) never enters the process.
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    initResources();
    g_previousHandler = qInstallMessageHandler(trap);
    const int result = RUN_ALL_TESTS();
    qInstallMessageHandler(g_previousHandler);
    return result;
}

ScriptedNotifier::ScriptedNotifier() : previous_(setNotifier(this)) {}

ScriptedNotifier::~ScriptedNotifier() {
    setNotifier(previous_);
}

QMessageBox::StandardButton ScriptedNotifier::ask(QWidget* parent, const Message& message) {
    messages_.append(RecordedMessage{parent, message});
    if (!queued_.empty()) {
        const QMessageBox::StandardButton answer = queued_.front();
        queued_.pop_front();
        return answer;
    }
    if (responder_) return responder_(message);
    return defaultAnswer_;
}

ScriptedFileChooser::ScriptedFileChooser() : previous_(setFileChooser(this)) {}

ScriptedFileChooser::~ScriptedFileChooser() {
    setFileChooser(previous_);
}

QString ScriptedFileChooser::next(FileRequest request) {
    requests_.append(std::move(request));
    if (answers_.empty()) return QString();
    QString answer = answers_.front();
    answers_.pop_front();
    return answer;
}

QString ScriptedFileChooser::openFileName(QWidget*, const QString& caption, const QString& dir,
                                          const QString& filter) {
    return next(FileRequest{FileRequest::Open, caption, dir, filter});
}

QString ScriptedFileChooser::saveFileName(QWidget*, const QString& caption, const QString& dir,
                                          const QString& filter) {
    return next(FileRequest{FileRequest::Save, caption, dir, filter});
}

QString ScriptedFileChooser::existingDirectory(QWidget*, const QString& caption, const QString& dir) {
    return next(FileRequest{FileRequest::Directory, caption, dir, QString()});
}

RecordingHelpViewer::RecordingHelpViewer() : previous_(setHelpViewer(this)) {}

RecordingHelpViewer::~RecordingHelpViewer() {
    setHelpViewer(previous_);
}

bool RecordingHelpViewer::open(const QString& file, const QString& topic) {
    files_.append(file);
    topics_.append(topic);
    return true;
}

}  // namespace corvan::ui::testbench
