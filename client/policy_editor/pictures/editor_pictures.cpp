#include "client/policy_editor/pictures/editor_pictures.h"

namespace corvan::policy_editor {

namespace {

// Full paths (not file names), so that the build's collector of resource
// paths sees each one.
const char* const kEditorPictures[] = {
    // Dialog and list.
    ":/Images/ModernPolicies.png",
    ":/Images/ModernPolicies_Status.png",
    ":/Images/online.png",
    ":/Images/TokenLogin.png",
    ":/Images/TokenExist.png",
    ":/Images/AlwaysOn.png",
    ":/Images/16x16/ok.png",
    ":/Images/16x16/cancle.png",
    ":/Images/info.png",
    // Actions.
    ":/Images/add.png",
    ":/Images/edit.png",
    ":/Images/delete.png",
    ":/Images/copy.png",
    ":/Images/import.png",
    ":/Images/export.png",
    ":/Images/top.png",
    ":/Images/bottom.png",
    ":/Images/Up.png",
    ":/Images/Down.png",
    ":/Images/ok.png",
    // Policy type page.
    ":/Images/HostToHost.png",
    ":/Images/HostFirewall.png",
    // Policy ends.
    ":/Images/question.png",
    ":/Images/user.png",
    ":/Images/group.png",
    ":/Images/SinglePC.png",
    ":/Images/SubNet.png",
    ":/Images/AnyNetwork.png",
    ":/Images/GatewayUser.png",
    ":/Images/deftunnel.png",
    // Directions: left, both ways, right; black, green, red.
    ":/Images/ArrowBlackLeft.png",
    ":/Images/ArrowGreenLeft.png",
    ":/Images/ArrowRedLeft.png",
    ":/Images/ArrowBlackTwo.png",
    ":/Images/ArrowGreentwo.png",
    ":/Images/ArrowRedTwo.png",
    ":/Images/ArrowBlackRight.png",
    ":/Images/ArrowGreenRight.png",
    ":/Images/ArrowRedRight.png",
    // Services.
    ":/Images/AnyService.png",
    ":/Images/Ping.png",
    ":/Images/HTTP.png",
    ":/Images/HTTPS.png",
    ":/Images/RDP.png",
    ":/Images/DnsService.png",
    ":/Images/SQL.png",
    ":/Images/SSH.png",
    ":/Images/VNC.png",
    ":/Images/Syslog.png",
    ":/Images/CustomService.png",
    // Security profiles.
    ":/Images/EncryptionAlg.png",
    ":/Images/NewEncryptionAlg.png",
};

}  // namespace

QString imagePath(const QString& fileName) {
    return QStringLiteral(":/") + imageFolder() + fileName;
}

const QStringList& editorPicturePaths() {
    static const QStringList paths = [] {
        QStringList list;
        for (const char* path : kEditorPictures) list.append(QString::fromLatin1(path));
        return list;
    }();
    return paths;
}

}  // namespace corvan::policy_editor
