// The picture manifest: every picture the list names is compiled in at its
// size, the tray animation has its frames, and every ":/" path that the
// client's sources name (collected from the sources at build time) loads.
#include <gtest/gtest.h>

#include <QFile>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

namespace {

QHash<QString, QSize> pictureList() {
    QHash<QString, QSize> sizes;
    QFile file(QStringLiteral(CORVAN_PICTURE_LIST));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return sizes;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.startsWith(QLatin1String(":/"))) continue;
        const QStringList f = line.split(QRegularExpression(QStringLiteral("\\s+")));
        const QStringList wh = f.value(1).split(QLatin1Char('x'));
        sizes.insert(f[0], QSize(wh.value(0).toInt(), wh.value(1).toInt()));
    }
    return sizes;
}

QImage load(const QString& path) {
    // Content decides the format: every picture is PNG data, even the one
    // whose name ends in ".gif".
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    return reader.read();
}

TEST(Pictures, EveryListedPictureLoadsAtItsSize) {
    const QHash<QString, QSize> sizes = pictureList();
    ASSERT_GT(sizes.size(), 90);
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
        const QImage image = load(it.key());
        ASSERT_FALSE(image.isNull()) << it.key().toStdString();
        EXPECT_EQ(image.size(), it.value()) << it.key().toStdString();
        // Drawn, not empty: some pixel is opaque.
        bool drawn = false;
        for (int y = 0; y < image.height() && !drawn; ++y)
            for (int x = 0; x < image.width() && !drawn; ++x) drawn = qAlpha(image.pixel(x, y)) == 255;
        EXPECT_TRUE(drawn) << it.key().toStdString();
    }
}

TEST(Pictures, BothFoldersExistAndCaseMatters) {
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/images/USB_BLUE.png")));
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/Images/eye.png")));
    EXPECT_FALSE(QFile::exists(QStringLiteral(":/Images/USB_BLUE.png")));
    EXPECT_FALSE(QFile::exists(QStringLiteral(":/images/eye.png")));
}

TEST(Pictures, ConnectionStatesDifferInColour) {
    // Connected green, failed red, connecting amber: the centre pixel's
    // strongest channel tells them apart.
    struct Case {
        const char* path;
        char strongest;  // 'r', 'g'
    };
    const Case cases[] = {
        {":/Images/connectionStablish.png", 'g'},
        {":/Images/STT_LoginSucc.png", 'g'},
        {":/Images/ConnectionFail.png", 'r'},
        {":/Images/STT_LoginFail.png", 'r'},
        {":/images/USB_RED.png", 'r'},
        {":/images/USB_GREEN.png", 'g'},
    };
    for (const auto& c : cases) {
        const QImage image = load(QString::fromLatin1(c.path));
        ASSERT_FALSE(image.isNull()) << c.path;
        // Sample the most saturated pixel rather than a glyph stroke.
        int bestSpread = -1;
        QColor best;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor px = QColor::fromRgba(image.pixel(x, y));
                if (px.alpha() < 255) continue;
                const int spread =
                    std::max({px.red(), px.green(), px.blue()}) - std::min({px.red(), px.green(), px.blue()});
                if (spread > bestSpread) {
                    bestSpread = spread;
                    best = px;
                }
            }
        }
        const char strongest = best.red() >= best.green() ? 'r' : 'g';
        EXPECT_EQ(strongest, c.strongest) << c.path;
    }
}

TEST(Pictures, EveryPathTheClientNamesLoads) {
    const QHash<QString, QSize> sizes = pictureList();
    QFile file(QStringLiteral(CORVAN_CLIENT_PATHS));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QTextStream in(&file);
    int count = 0;
    while (!in.atEnd()) {
        const QString path = in.readLine().trimmed();
        if (path.isEmpty()) continue;
        ++count;
        EXPECT_TRUE(sizes.contains(path)) << "not in the picture list: " << path.toStdString();
        EXPECT_FALSE(load(path).isNull()) << path.toStdString();
    }
    EXPECT_GT(count, 0);
}

}  // namespace
