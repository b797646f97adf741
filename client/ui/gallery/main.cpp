// corvan-ui-gallery <output folder>: builds every gallery entry, grabs it to
// <output folder>/<name>.png and prints each file written. Fails when a grab
// cannot be written or is blank (a single colour).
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

namespace {

bool hasMoreThanOneColour(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != first) return true;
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
        widget->hide();
    }
    return failures == 0 ? 0 : 1;
}
