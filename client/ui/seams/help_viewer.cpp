#include "client/ui/seams/help_viewer.h"

#include <QDesktopServices>
#include <QUrl>

namespace corvan::ui {

namespace {
HelpViewer* g_installed = nullptr;
}

bool DesktopHelpViewer::open(const QString& file, const QString& topic) {
    QUrl url = QUrl::fromLocalFile(file);
    if (!topic.isEmpty()) url.setFragment(topic);
    return QDesktopServices::openUrl(url);
}

HelpViewer& helpViewer() {
    static DesktopHelpViewer desktop;
    return g_installed != nullptr ? *g_installed : desktop;
}

HelpViewer* setHelpViewer(HelpViewer* v) {
    HelpViewer* previous = g_installed;
    g_installed = v;
    return previous;
}

}  // namespace corvan::ui
