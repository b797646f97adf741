// The editor's picture table against the compiled-in pictures and the
// picture list.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QSet>
#include <QTextStream>

#include "client/policy_editor/pictures/editor_pictures.h"
#include "client/policy_editor/pictures/policy_schema_creator.h"

namespace corvan::policy_editor {
namespace {

QSet<QString> listedPictures() {
    QSet<QString> listed;
    QFile file(QStringLiteral(CORVAN_PICTURE_LIST));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return listed;
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1String(":/"))) listed.insert(line.section(QLatin1Char(' '), 0, 0));
    }
    return listed;
}

TEST(EditorPictures, EveryPathIsListedAndLoads) {
    const QSet<QString> listed = listedPictures();
    ASSERT_FALSE(listed.isEmpty());
    QSet<QString> seen;
    for (const QString& path : editorPicturePaths()) {
        EXPECT_TRUE(path.startsWith(QLatin1String(":/Images/"))) << path.toStdString();
        EXPECT_FALSE(seen.contains(path)) << "twice: " << path.toStdString();
        seen.insert(path);
        EXPECT_TRUE(listed.contains(path)) << "not in the picture list: " << path.toStdString();
        EXPECT_FALSE(QImage(path).isNull()) << path.toStdString();
    }
}

TEST(EditorPictures, RendererPicturesAreInTheTable) {
    // Every cell the renderer can draw names a picture of the table (the
    // group end included).
    const PolicySchemaCreator small(0);
    const QSet<QString> table(editorPicturePaths().begin(), editorPicturePaths().end());
    for (int key = 0; key <= 9; ++key) {
        for (const QString& tag : {small.endCell(key), small.arrowCell(key)}) {
            const QString src = tag.section(QLatin1Char('"'), 3, 3);
            if (src.isEmpty()) continue;
            EXPECT_TRUE(table.contains(src)) << src.toStdString();
        }
    }
    EXPECT_FALSE(QImage(imagePath(QStringLiteral("/group.png"))).isNull());
    EXPECT_EQ(imagePath(QStringLiteral("/user.png")), QStringLiteral(":/Images/user.png"));
    EXPECT_TRUE(QImage(QStringLiteral(":/images/user.png")).isNull()) << "the folder's case is part of the path";
}

}  // namespace
}  // namespace corvan::policy_editor
