// corvan-ui-gallery <output folder>: builds every gallery entry, grabs it to
// <output folder>/<name>.png and prints each file written. Fails when a grab
// cannot be written or is blank (a single colour), and when the clipping
// check finds a window that does not show all of its content (it names the
// picture and the widget).
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QStyleFactory>
#include <QTest>
#include <cstdio>
#include <memory>

#include "client/ui/gallery/gallery.h"
#include "client/ui/resources.h"
#include "client/ui/widgets/fit_check.h"

namespace {

bool hasMoreThanOneColour(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first) return true;
    return false;
}

// ---- KNOWN TO BE CUT --------------------------------------------------------
// Pictures whose windows are still being fitted to their content: the check's
// findings are printed for them but do not fail the run. Take a picture off
// as soon as it fits (a listed picture that passes fails the run, so the list
// only shrinks).
const char* const kKnownCut[] = {
    nullptr,
};
// -----------------------------------------------------------------------------

bool knownCut(const QString& name) {
    for (const char* const* entry = kKnownCut; *entry; ++entry)
        if (name == QLatin1String(*entry)) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Qt Quick views (the editor's picture pop-ups) render in software, so
    // the grabs need no OpenGL under the virtual X server.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: corvan-ui-gallery <output folder>\n");
        return 2;
    }
    corvan::ui::initResources();
    if (QStyleFactory::keys().contains(QStringLiteral("Plastique"), Qt::CaseInsensitive))
        QApplication::setStyle(QStringLiteral("Plastique"));

    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "corvan-ui-gallery: cannot create %s\n", argv[1]);
        return 1;
    }
    int failures = 0;
    for (const auto& entry : corvan::ui::gallery::entries()) {
        std::unique_ptr<QWidget> widget(entry.build());
        widget->show();
        if (!QTest::qWaitForWindowExposed(widget.get(), 5000)) QTest::qWait(200);
        QApplication::processEvents();
        const QString path = out.filePath(entry.name + QStringLiteral(".png"));
        const QImage image = widget->grab().toImage();
        if (!hasMoreThanOneColour(image) || !image.save(path, "PNG")) {
            std::fprintf(stderr, "corvan-ui-gallery: %s: blank or not written\n", qPrintable(entry.name));
            ++failures;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
        const auto problems = corvan::ui::fit::check(widget.get());
        const bool known = knownCut(entry.name);
        for (const auto& problem : problems)
            std::fprintf(stderr, "corvan-ui-gallery: %s%s: %s: %s\n", qPrintable(entry.name),
                         known ? " (known)" : "", qPrintable(problem.widget), qPrintable(problem.what));
        if (!known && !problems.isEmpty()) ++failures;
        if (known && problems.isEmpty()) {
            std::fprintf(stderr, "corvan-ui-gallery: %s: fits now; take it off the list\n", qPrintable(entry.name));
            ++failures;
        }
        widget->hide();
    }
    return failures == 0 ? 0 : 1;
}
