// Renders the client's pictures: reads the picture list (resource path,
// size, drawing, field values), fills each SVG drawing's {{...}} fields,
// renders it at the listed size into <out>/<path>.png and writes
// <out>/corvan.qrc listing every file under its resource path.
//
//   corvan-svg-render <pictures.txt> <glyphs.txt> <svg folder> <out folder>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTextStream>
#include <cstdio>

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "corvan-svg-render: %s\n", qPrintable(message));
    return 1;
}

bool readLines(const QString& path, QStringList* lines) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.isEmpty() && !line.startsWith('#')) lines->append(line);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 5)
        return fail("usage: corvan-svg-render <pictures.txt> <glyphs.txt> <svg folder> <out folder>");
    const QString svgDir = QString::fromLocal8Bit(argv[3]);
    const QDir outDir(QString::fromLocal8Bit(argv[4]));

    QStringList glyphLines;
    if (!readLines(QString::fromLocal8Bit(argv[2]), &glyphLines)) return fail("cannot read the glyph list");
    QHash<QString, QString> glyphs;
    const QRegularExpression space(QStringLiteral("\\s+"));
    for (const QString& line : glyphLines) {
        const int cut = line.indexOf(space);
        if (cut < 0) return fail("glyph without path: " + line);
        glyphs.insert(line.left(cut), line.mid(cut).trimmed());
    }

    QStringList pictures;
    if (!readLines(QString::fromLocal8Bit(argv[1]), &pictures)) return fail("cannot read the picture list");

    QString qrc;
    QTextStream q(&qrc);
    q << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    QHash<QString, bool> seen;
    for (const QString& line : pictures) {
        const QStringList f = line.split(space);
        if (f.size() < 3 || !f[0].startsWith(QLatin1String(":/"))) return fail("bad line: " + line);
        const QString resource = f[0].mid(2);
        if (seen.contains(resource)) return fail("listed twice: " + f[0]);
        seen.insert(resource, true);
        const QStringList wh = f[1].split('x');
        bool okW = false, okH = false;
        const int w = wh.value(0).toInt(&okW), h = wh.value(1).toInt(&okH);
        if (wh.size() != 2 || !okW || !okH || w <= 0 || h <= 0 || w > 1024 || h > 1024)
            return fail("bad size: " + line);

        QFile svgFile(svgDir + '/' + f[2]);
        if (!svgFile.open(QIODevice::ReadOnly)) return fail("cannot read " + svgFile.fileName());
        QString svg = QString::fromUtf8(svgFile.readAll());
        for (int i = 3; i < f.size(); ++i) {
            const int eq = f[i].indexOf('=');
            if (eq <= 0) return fail("bad field: " + f[i]);
            const QString key = f[i].left(eq);
            QString value = f[i].mid(eq + 1);
            if (key == QLatin1String("G")) {
                if (!glyphs.contains(value)) return fail("unknown glyph: " + value);
                value = glyphs.value(value);
            }
            svg.replace("{{" + key + "}}", value);
        }
        if (svg.contains(QLatin1String("{{"))) return fail("unfilled field in: " + line);

        QSvgRenderer renderer(svg.toUtf8());
        if (!renderer.isValid()) return fail("invalid drawing for: " + line);
        QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            renderer.render(&painter);
        }
        const QString outPath = outDir.filePath(resource);
        QDir().mkpath(QFileInfo(outPath).path());
        // Every picture is PNG data, whatever its name says (Qt writes no GIF).
        if (!image.save(outPath, "PNG")) return fail("cannot write " + outPath);
        q << "  <file>" << resource << "</file>\n";
    }
    q << "</qresource>\n</RCC>\n";

    QFile out(outDir.filePath(QStringLiteral("corvan.qrc")));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return fail("cannot write the .qrc");
    out.write(qrc.toUtf8());
    return 0;
}
