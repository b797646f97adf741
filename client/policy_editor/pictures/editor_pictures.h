// The policy editor's pictures. Every picture lies in the resource folder
// "Images" (letter case is part of the path, ":/images" is another folder);
// the editor builds a path from ":/", the folder name and the file name with
// its leading slash, so "/user.png" becomes ":/Images/user.png".
#pragma once

#include <QString>
#include <QStringList>

namespace corvan::policy_editor {

// The folder every editor picture lies in.
inline const QString& imageFolder() {
    static const QString folder = QStringLiteral("Images");
    return folder;
}

// ":/" + folder + fileName, for a file name with its leading slash.
QString imagePath(const QString& fileName);

// Every picture path the editor's windows show, one table for the whole
// editor. The build checks that each of them is compiled in.
const QStringList& editorPicturePaths();

}  // namespace corvan::policy_editor
